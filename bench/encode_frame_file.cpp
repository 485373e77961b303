// The Linux striped encode of a frame another program captured: the
// Windows screenshot benchmark, running under Wine, hands its frames to
// this build-machine program (built by cmake/HostJpegTools.cmake) to time
// both encoders on the same pixels.
//
//   encode_frame_file <frame> <width> <height> <stride> <threads> <runs> <jpeg> <report>
//
// <frame> holds the rows as captured (bgrx, <stride> bytes each). Encodes
// it <runs> times at quality 85 into one kept string (encode_into), writes
// the last JPEG to <jpeg> and
// "<median ms> <best ms> <bytes> <threads>" to <report>, whole or not at
// all (the caller waits for that file).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/jpeg/striped_jpeg_encoder.h"

namespace {

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 9) {
        std::fprintf(stderr, "usage: encode_frame_file <frame> <width> <height> <stride> <threads> <runs> <jpeg> <report>\n");
        return 2;
    }
    quorvel::Image image;
    image.width = std::atoi(argv[2]);
    image.height = std::atoi(argv[3]);
    image.stride = static_cast<std::size_t>(std::strtoull(argv[4], nullptr, 10));
    image.layout = quorvel::PixelLayout::bgrx;
    const auto threads = static_cast<unsigned>(std::atoi(argv[5]));
    const int runs = std::max(1, std::atoi(argv[6]));
    std::ifstream in(argv[1], std::ios::binary);
    image.pixels.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());

    quorvel::jpeg::StripedJpegEncoder encoder(threads);
    std::vector<double> times;
    // One string for every run, as a caller encoding frame after frame keeps.
    std::string jpeg;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        auto encoded = encoder.encode_into(image, 85, jpeg);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!encoded) {
            std::fprintf(stderr, "encode failed: %s\n", encoded.error().message.c_str());
            return 1;
        }
    }
    std::sort(times.begin(), times.end());
    char line[128];
    std::snprintf(line, sizeof(line), "%.3f %.3f %zu %u\n", times[times.size() / 2], times.front(), jpeg.size(),
                  encoder.threads());
    const std::string report = argv[8];
    if (!write_file(argv[7], jpeg) || !write_file(report + ".part", line)) return 1;
    std::error_code error;
    std::filesystem::rename(report + ".part", report, error);
    return error ? 1 : 0;
}
