#include "platform/jpeg/striped_jpeg_encoder.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "platform/jpeg/jpeg_input.h"
#include "platform/jpeg/jpeg_strip_compressor.h"
#include "platform/jpeg/worker_crew.h"

namespace quorvel::jpeg {
namespace {

// 4:2:0 luma and chroma: an MCU covers 16x16 pixels.
constexpr int mcu_size = 16;
// Strips of text take far longer than strips of flat colour; with several
// strips per thread, threads that finish early take more.
constexpr int strips_per_thread = 4;
// Below this a strip costs more to hand to another thread than to encode.
constexpr long min_strip_pixels = 64 * 1024;
// The restart interval is a 16-bit count of MCUs.
constexpr int max_restart_interval = 65535;

struct StripPlan {
    int rows = 0;  // pixel rows of every strip but the last
    int count = 1;
    unsigned restart_interval = 0;  // MCUs of one strip; 0 when not cut
};

StripPlan plan_strips(int width, int height, unsigned threads) {
    if (threads < 2) return {height, 1, 0};
    const int mcu_columns = (width + mcu_size - 1) / mcu_size;
    const int mcu_rows = (height + mcu_size - 1) / mcu_size;
    const int wanted = static_cast<int>(threads) * strips_per_thread;
    const long min_rows = (min_strip_pixels + long{width} * mcu_size - 1) / (long{width} * mcu_size);
    long strip_mcu_rows = std::max<long>((mcu_rows + wanted - 1) / wanted, min_rows);
    strip_mcu_rows = std::min<long>(strip_mcu_rows, max_restart_interval / mcu_columns);
    const int count = static_cast<int>((mcu_rows + strip_mcu_rows - 1) / strip_mcu_rows);
    if (count < 2) return {height, 1, 0};
    return {static_cast<int>(strip_mcu_rows) * mcu_size, count,
            static_cast<unsigned>(strip_mcu_rows * mcu_columns)};
}

// Where the parts of one strip's JPEG lie.
struct Sections {
    std::size_t frame_height_at = 0;  // the SOF0 height field
    std::size_t scan_begin = 0;       // first byte after the SOS header
    std::size_t scan_end = 0;         // the EOI marker
};

std::expected<Sections, Error> sections_of(std::span<const unsigned char> jpeg) {
    const std::size_t size = jpeg.size();
    if (size < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[size - 2] != 0xFF || jpeg[size - 1] != 0xD9) {
        return fail("a strip is not a whole JPEG");
    }
    std::optional<std::size_t> height_at;
    for (std::size_t at = 2; at + 4 <= size;) {
        if (jpeg[at] != 0xFF) return fail("a strip's header is malformed");
        const unsigned char marker = jpeg[at + 1];
        const std::size_t length = std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3];
        if (length < 2 || at + 2 + length > size - 2) return fail("a strip's header is malformed");
        if (marker == 0xC0 && length >= 8) height_at = at + 5;
        if (marker == 0xDA) {
            if (!height_at) return fail("a strip has no baseline frame header");
            return Sections{*height_at, at + 2 + length, size - 2};
        }
        at += 2 + length;
    }
    return fail("a strip has no scan");
}

// One JPEG from the strips, written over `out`: the first strip's headers
// with the whole height, then each strip's entropy-coded data, RST0..RST7
// in turn between them, and one EOI.
Outcome join(std::span<const std::span<const unsigned char>> strips, int height, std::string& out) {
    std::vector<Sections> sections;
    sections.reserve(strips.size());
    std::size_t total = 2;
    for (std::size_t i = 0; i < strips.size(); ++i) {
        auto found = sections_of(strips[i]);
        if (!found) return std::unexpected(found.error());
        sections.push_back(*found);
        total += i == 0 ? found->scan_end : 2 + found->scan_end - found->scan_begin;
    }
    // Within the capacity a string already has this takes no new memory.
    out.resize_and_overwrite(total, [&](char* bytes, std::size_t) {
        auto* p = reinterpret_cast<unsigned char*>(bytes);
        std::memcpy(p, strips[0].data(), sections[0].scan_end);
        p[sections[0].frame_height_at] = static_cast<unsigned char>(height >> 8);
        p[sections[0].frame_height_at + 1] = static_cast<unsigned char>(height & 0xFF);
        p += sections[0].scan_end;
        for (std::size_t i = 1; i < strips.size(); ++i) {
            *p++ = 0xFF;
            *p++ = static_cast<unsigned char>(0xD0 + (i - 1) % 8);
            const std::size_t length = sections[i].scan_end - sections[i].scan_begin;
            std::memcpy(p, strips[i].data() + sections[i].scan_begin, length);
            p += length;
        }
        *p++ = 0xFF;
        *p++ = 0xD9;
        return total;
    });
    return {};
}

// Past a handful of cores the strips wait on memory more than on
// arithmetic, and idle threads are kept for nothing.
constexpr unsigned max_default_threads = 8;

unsigned thread_count(unsigned asked) {
    if (asked != 0) return asked;
    return std::clamp(std::thread::hardware_concurrency(), 1u, max_default_threads);
}

}  // namespace

struct StripedJpegEncoder::State {
    explicit State(unsigned threads) : crew(threads - 1) {
        compressors.resize(crew.size());
        for (auto& compressor : compressors) compressor = std::make_unique<JpegStripCompressor>();
    }

    WorkerCrew crew;
    // One per crew member, indexed by member.
    std::vector<std::unique_ptr<JpegStripCompressor>> compressors;
    // One per strip, kept so their pages are not faulted in again for every
    // image.
    std::vector<std::vector<unsigned char>> buffers;
    std::vector<std::expected<std::size_t, Error>> results;
};

StripedJpegEncoder::StripedJpegEncoder(unsigned threads)
    : state_(std::make_unique<State>(thread_count(threads))) {}

StripedJpegEncoder::~StripedJpegEncoder() = default;

unsigned StripedJpegEncoder::threads() const { return state_->crew.size(); }

std::expected<std::string, Error> StripedJpegEncoder::encode(const Image& image, int quality) {
    std::string out;
    if (auto done = encode_into(image, quality, out); !done) return std::unexpected(done.error());
    return out;
}

Outcome StripedJpegEncoder::encode_into(const Image& image, int quality, std::string& out) {
    if (auto valid = check_jpeg_input(image, quality); !valid) return std::unexpected(valid.error());

    std::lock_guard turn(mutex_);
    State& s = *state_;
    const StripPlan plan = plan_strips(image.width, image.height, s.crew.size());
    const auto count = static_cast<std::size_t>(plan.count);
    if (s.buffers.size() < count) s.buffers.resize(count);
    s.results.assign(count, fail("strip not encoded"));

    std::atomic<std::size_t> next{0};
    const auto work = [&](unsigned member) {
        for (std::size_t strip; (strip = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            const int first_row = static_cast<int>(strip) * plan.rows;
            const int rows = std::min(plan.rows, image.height - first_row);
            try {
                s.results[strip] = s.compressors[member]->encode(image, first_row, rows, quality,
                                                                 plan.restart_interval, s.buffers[strip]);
            } catch (const std::bad_alloc&) {
                // Left as "not encoded"; nothing may leave a helper thread.
            }
        }
    };
    if (count == 1) {
        work(0);
    } else {
        s.crew.run(work);
    }

    std::vector<std::span<const unsigned char>> strips;
    strips.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!s.results[i]) return std::unexpected(s.results[i].error());
        strips.emplace_back(s.buffers[i].data(), *s.results[i]);
    }
    if (count == 1) {
        out.assign(reinterpret_cast<const char*>(strips[0].data()), strips[0].size());
        return {};
    }
    return join(strips, image.height, out);
}

}  // namespace quorvel::jpeg
