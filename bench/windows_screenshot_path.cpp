// The Windows screenshot path, stage by stage: capture (BitBlt into a DIB
// section), JPEG at quality 85 (the striped encoder shared with Linux) and
// the readImage call text (Base64), at 1280x1024 and at the whole first
// monitor (3840x2160 on the display below); each size's last frame is then
// encoded by the Linux build of the same encoder (encode_frame_file, a
// build-machine program made by this build) to compare the encode times
// and the bytes. Prints medians and bests; never fails for being slow.
// Under Wine, run it on an X display of the size to measure:
//
//   Xvfb -displayfd 3 -screen 0 3840x2160x24 -noreset 3>xvfb-display &
//   DISPLAY=":$(head -n 1 xvfb-display)" tools/wine_run.sh "$PWD/build-windows/wineprefix"
//       "$PWD/build-windows/bin/bench_windows_screenshot_path.exe" [--runs N]
//       [--linux-encoder <path of encode_frame_file>]
//   (one command line)
//
// Wine starts a Linux program given to CreateProcess; the frames travel
// through files in <build>/bench-frames. Elsewhere the Linux figures are
// left out. The screen is covered first by a window of ours painted like a
// desktop (gradient, panels of text), so the encoders see realistic content.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/base64.h"
#include "platform/jpeg/striped_jpeg_encoder.h"
#include "platform/windows/gdi_screen_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

void paint_desktop(HDC dc, int width, int height) {
    for (int y = 0; y < height; y += 4) {
        const int shade = 40 + 120 * y / std::max(1, height);
        RECT band{0, y, width, y + 4};
        HBRUSH brush = CreateSolidBrush(RGB(20, shade / 2, shade));
        FillRect(dc, &band, brush);
        DeleteObject(brush);
    }
    const char* words = "The quick brown fox jumps over the lazy dog; Quorvel Read reads it aloud. 0123456789 ";
    SetBkMode(dc, TRANSPARENT);
    for (int panel = 0; panel < 6; ++panel) {
        RECT box{width / 16 + panel * width / 7, height / 10 + (panel % 3) * height / 4,
                 width / 16 + panel * width / 7 + width / 3, height / 10 + (panel % 3) * height / 4 + height / 3};
        HBRUSH brush = CreateSolidBrush(RGB(235 - panel * 10, 235, 240));
        FillRect(dc, &box, brush);
        DeleteObject(brush);
        SetTextColor(dc, RGB(20, 20, 30));
        for (int line = box.top + 4; line < box.bottom - 16; line += 16)
            TextOutA(dc, box.left + 6, line, words, static_cast<int>(std::strlen(words)));
    }
}

LRESULT CALLBACK desktop_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(window, &paint);
        RECT client;
        GetClientRect(window, &client);
        paint_desktop(dc, client.right, client.bottom);
        EndPaint(window, &paint);
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

HWND show_desktop() {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = &desktop_procedure;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"QuorvelBenchDesktop";
    RegisterClassW(&window_class);
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    HWND window = CreateWindowExW(WS_EX_TOPMOST, window_class.lpszClassName, L"desktop", WS_POPUP | WS_VISIBLE, 0,
                                  0, width, height, nullptr, nullptr, window_class.hInstance, nullptr);
    UpdateWindow(window);
    // Let the painting reach the screen before the first capture.
    const auto until = Clock::now() + std::chrono::milliseconds(800);
    MSG message;
    while (Clock::now() < until) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(20);
    }
    return window;
}

// Wine shows the build machine's root folder as drive Z:.
std::string windows_path(const std::string& unix_path) {
    std::string path = "Z:" + unix_path;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

bool write_file(const std::string& path, const char* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(size));
    out.close();
    return static_cast<bool>(out);
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct LinuxEncode {
    double median_ms = 0;
    double best_ms = 0;
    std::size_t bytes = 0;
    unsigned threads = 0;
    std::string jpeg;
};

// Hands the frame to the Linux encoder and waits for its report: Wine
// starts a Linux program detached, with no handle to wait on.
std::optional<LinuxEncode> encode_on_linux(const std::string& tool, const std::string& work,
                                           const quorvel::Image& image, unsigned threads, int runs,
                                           std::string& problem) {
    const std::string name = work + "/frame-" + std::to_string(image.width) + "x" + std::to_string(image.height);
    const std::span<const unsigned char> pixels = image.bytes();
    CreateDirectoryA(windows_path(work).c_str(), nullptr);
    DeleteFileA(windows_path(name + ".report").c_str());
    if (!write_file(windows_path(name + ".bgrx"), reinterpret_cast<const char*>(pixels.data()), pixels.size())) {
        problem = "cannot write " + name + ".bgrx";
        return std::nullopt;
    }
    std::string command = "\"" + windows_path(tool) + "\" " + name + ".bgrx " + std::to_string(image.width) + " " +
                          std::to_string(image.height) + " " + std::to_string(image.stride) + " " +
                          std::to_string(threads) + " " + std::to_string(runs) + " " + name + ".jpg " + name +
                          ".report";
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        problem = "cannot start " + tool + " (error " + std::to_string(GetLastError()) + ")";
        return std::nullopt;
    }
    if (process.hProcess != nullptr) CloseHandle(process.hProcess);
    if (process.hThread != nullptr) CloseHandle(process.hThread);
    const auto until = Clock::now() + std::chrono::seconds(60 + runs * 5);
    std::optional<std::string> report;
    while (!(report = read_file(windows_path(name + ".report"))) && Clock::now() < until) Sleep(50);
    if (!report) {
        problem = tool + " wrote no report";
        return std::nullopt;
    }
    LinuxEncode result;
    if (std::sscanf(report->c_str(), "%lf %lf %zu %u", &result.median_ms, &result.best_ms, &result.bytes,
                    &result.threads) != 4) {
        problem = "unreadable report: " + *report;
        return std::nullopt;
    }
    result.jpeg = read_file(windows_path(name + ".jpg")).value_or("");
    return result;
}

struct Figures {
    std::vector<double> capture_ms, jpeg_ms, call_ms, total_ms;
    // The last frame encoded again and again, as encode_frame_file does.
    std::vector<double> repeat_ms;
    std::size_t call_bytes = 0;
    std::string jpeg;
    quorvel::Image last;
};

// The path from the screen to the call text, `runs` times.
bool measure(quorvel::win::GdiScreenCapture& capture, quorvel::jpeg::StripedJpegEncoder& encoder,
             const quorvel::Monitor& area, int runs, Figures& figures) {
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        auto image = capture.capture(area);
        if (!image) {
            std::fprintf(stderr, "capture failed: %s\n", image.error().message.c_str());
            return false;
        }
        figures.capture_ms.push_back(ms_since(start));
        const auto encode_start = Clock::now();
        auto jpeg = encoder.encode(*image, 85);
        if (!jpeg) {
            std::fprintf(stderr, "encode failed: %s\n", jpeg.error().message.c_str());
            return false;
        }
        figures.jpeg_ms.push_back(ms_since(encode_start));
        const auto call_start = Clock::now();
        const std::string call = quorvel::base64_encode_between(
            "readImage(\"", {reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size()}, "\")");
        figures.call_ms.push_back(ms_since(call_start));
        figures.total_ms.push_back(ms_since(start));
        figures.call_bytes = call.size();
        figures.jpeg = std::move(*jpeg);
        figures.last = std::move(*image);
    }
    // Into one kept string, as encode_frame_file does: a new one each time
    // would measure Windows handing fresh pages to every large block.
    std::string again;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        if (!encoder.encode_into(figures.last, 85, again)) return false;
        figures.repeat_ms.push_back(ms_since(start));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    std::string linux_encoder = QUORVEL_BENCH_LINUX_ENCODER;
    std::string work = QUORVEL_BENCH_WORK_DIR;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--linux-encoder") == 0) linux_encoder = argv[++i];
    }
    HWND desktop = show_desktop();

    quorvel::win::GdiScreenCapture capture;
    quorvel::jpeg::StripedJpegEncoder encoder;
    auto monitors = capture.monitors();
    if (!monitors || monitors->empty()) {
        std::fprintf(stderr, "no monitors\n");
        return 1;
    }
    const quorvel::Monitor monitor = monitors->front();
    // 1280x1024 from the top left corner, then the whole monitor.
    std::vector<quorvel::Monitor> areas;
    if (monitor.width > 1280 && monitor.height > 1024) areas.push_back({monitor.x, monitor.y, 1280, 1024});
    areas.push_back(monitor);

    std::vector<Figures> measured(areas.size());
    for (std::size_t i = 0; i < areas.size(); ++i) {
        if (!measure(capture, encoder, areas[i], runs, measured[i])) return 1;
    }
    DestroyWindow(desktop);

    for (std::size_t i = 0; i < areas.size(); ++i) {
        const Figures& f = measured[i];
        std::printf("Windows screenshot path, %dx%d, %d runs (median, best)\n", areas[i].width, areas[i].height, runs);
        std::printf("  capture       %8.2f ms  (best %.2f)\n", median(f.capture_ms), best(f.capture_ms));
        std::printf("  jpeg q85      %8.2f ms  (best %.2f, %zu bytes, striped on %u threads)\n", median(f.jpeg_ms),
                    best(f.jpeg_ms), f.jpeg.size(), encoder.threads());
        std::printf("  jpeg again    %8.2f ms  (best %.2f, the last frame %d times in a row)\n", median(f.repeat_ms),
                    best(f.repeat_ms), runs);
        std::printf("  base64 call   %8.2f ms  (best %.2f, %zu bytes)\n", median(f.call_ms), best(f.call_ms),
                    f.call_bytes);
        std::printf("  total         %8.2f ms  (best %.2f)\n", median(f.total_ms), best(f.total_ms));
        std::fflush(stdout);
        std::string problem;
        const auto on_linux = encode_on_linux(linux_encoder, work, f.last, encoder.threads(), runs, problem);
        if (!on_linux) {
            std::printf("  Linux striped encode of the same frame: not measured (%s)\n", problem.c_str());
            continue;
        }
        std::printf("  Linux jpeg    %8.2f ms  (best %.2f, %zu bytes, striped on %u threads, the last frame %d times)\n",
                    on_linux->median_ms, on_linux->best_ms, on_linux->bytes, on_linux->threads, runs);
        // Like with like: both encode the same frame again and again.
        std::printf("  Windows / Linux encode: %.2f (median), %.2f (best); goal <= 1.2; same bytes: %s\n",
                    median(f.repeat_ms) / on_linux->median_ms, best(f.repeat_ms) / on_linux->best_ms,
                    on_linux->jpeg == f.jpeg ? "yes" : "NO");
    }
    return 0;
}
