// "Read my screen" from pixels to the script for the page: capture, JPEG
// (quality 85), and the readImage("<Base64>") call — each stage's median
// and best over the runs, and the whole path timed end to end — once with
// the single-threaded TurboJpegEncoder and once with the StripedJpegEncoder,
// against two references: one tjCompress2 call on the same frame (what a
// single thread cannot beat) and the whole-process peer `scrot -q 85`
// followed by `base64 -w0`.
//
//   bench_screenshot_path [--runs N] [--threads N]
//
// --threads sets the striped encoder's threads (default: one per
// processor). Starts its own 3840x2160 Xvfb (display 450 or the next free
// one) and draws text in several fonts and colours, gradients, panels and a
// photo-like area on it. Prints figures only: the exit status is 0 whether
// the goals are met or not, and non-zero only when nothing could be
// measured (no Xvfb, capture or encode failing).

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/base64.h"
#include "platform/jpeg/striped_jpeg_encoder.h"
#include "platform/jpeg/turbojpeg_encoder.h"
#include "platform/linux/x11/x11_screen_capture.h"
#include "support/private_xvfb.h"
// Xlib last: its macros (None, Bool, Status) clash with C++ names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int screen_width = 3840;
constexpr int screen_height = 2160;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

unsigned long rgb(int r, int g, int b) {
    return static_cast<unsigned long>(std::clamp(r, 0, 255)) << 16 |
           static_cast<unsigned long>(std::clamp(g, 0, 255)) << 8 | static_cast<unsigned long>(std::clamp(b, 0, 255));
}

// A desktop-like screen: gradient wallpaper, window panels full of text in
// several fonts and colours, title bars, and a photo-like picture.
void draw_desktop(Display* display) {
    const ::Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    for (int y = 0; y < screen_height; ++y) {
        const int shade = y * 60 / screen_height;
        XSetForeground(display, gc, rgb(30 + shade, 60 + shade * 4 / 3, 120 - shade * 5 / 6));
        XDrawLine(display, root, gc, 0, y, screen_width - 1, y);
    }

    std::vector<XFontStruct*> fonts;
    int count = 0;
    char** names = XListFonts(display, "-misc-fixed-*-*-*-*-*-*-*-*-*-*-iso10646-1", 200, &count);
    for (int i = 0; i < count && fonts.size() < 6; i += std::max(1, count / 6)) {
        if (XFontStruct* font = XLoadQueryFont(display, names[i])) fonts.push_back(font);
    }
    if (names) XFreeFontNames(names);
    if (fonts.empty()) {
        if (XFontStruct* font = XLoadQueryFont(display, "fixed")) fonts.push_back(font);
    }

    static const char* const words[] = {"reading", "the", "page", "aloud", "with", "a", "clear", "voice", "while",
                                        "you", "follow", "each", "line", "of", "text", "on", "screen", "and",
                                        "pause", "or", "resume", "whenever", "needed", "Quorvel", "2026", "—"};
    unsigned seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };

    struct Panel {
        int x, y, w, h;
    };
    const Panel panels[] = {
        {80, 80, 1700, 1300}, {1860, 80, 1900, 900}, {1860, 1060, 1200, 1000}, {80, 1460, 1700, 620}};
    for (const Panel& p : panels) {
        XSetForeground(display, gc, rgb(245, 245, 240));
        XFillRectangle(display, root, gc, p.x, p.y, static_cast<unsigned>(p.w), static_cast<unsigned>(p.h));
        XSetForeground(display, gc, rgb(60, 70, 90));
        XFillRectangle(display, root, gc, p.x, p.y, static_cast<unsigned>(p.w), 36);
        XSetForeground(display, gc, rgb(180, 180, 180));
        XDrawRectangle(display, root, gc, p.x, p.y, static_cast<unsigned>(p.w), static_cast<unsigned>(p.h));
        std::size_t font_index = 0;
        for (int y = p.y + 60; y < p.y + p.h - 10;) {
            XFontStruct* font = fonts.empty() ? nullptr : fonts[font_index++ % fonts.size()];
            if (font) XSetFont(display, gc, font->fid);
            const int line_height = font ? font->ascent + font->descent + 6 : 16;
            const unsigned colour_pick = next() % 10;
            XSetForeground(display, gc, colour_pick < 7   ? rgb(20, 20, 20)
                                        : colour_pick < 9 ? rgb(30, 80, 200)
                                                          : rgb(190, 40, 40));
            std::string line;
            const int chars = (p.w - 40) / (font ? std::max<int>(1, font->max_bounds.width) : 6);
            while (static_cast<int>(line.size()) < chars - 10) {
                line += words[next() % (sizeof words / sizeof *words)];
                line += ' ';
            }
            XDrawString(display, root, gc, p.x + 20, y, line.data(), static_cast<int>(line.size()));
            y += line_height;
        }
    }

    // Photo-like: smooth shapes with a little grain, put as an image.
    const int photo_w = 640;
    const int photo_h = 480;
    std::vector<char> data(static_cast<std::size_t>(photo_w) * photo_h * 4);
    for (int y = 0; y < photo_h; ++y) {
        for (int x = 0; x < photo_w; ++x) {
            const double v = std::sin(x * 0.013) * std::cos(y * 0.021) + std::sin((x + y) * 0.007);
            const int grain = static_cast<int>(next() % 13) - 6;
            const unsigned long pixel =
                rgb(static_cast<int>(120 + 80 * v) + grain, static_cast<int>(110 + 60 * std::sin(v * 2)) + grain,
                    static_cast<int>(90 - 50 * v) + grain);
            std::memcpy(&data[(static_cast<std::size_t>(y) * photo_w + x) * 4], &pixel, 4);
        }
    }
    XImage* photo = XCreateImage(display, DefaultVisual(display, DefaultScreen(display)), 24, ZPixmap, 0, data.data(),
                                 photo_w, photo_h, 32, 0);
    XPutImage(display, root, gc, photo, 0, 0, 3120, 1100, photo_w, photo_h);
    photo->data = nullptr;  // ours, freed by the vector
    XDestroyImage(photo);

    for (XFontStruct* font : fonts) XFreeFont(display, font);
    XFreeGC(display, gc);
    XSync(display, False);
}


// The page call as read_screen builds it.
std::string read_image_call(const std::string& jpeg) {
    return quorvel::base64_encode_between(
        "readImage(\"", std::span(reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size()), "\")");
}

struct PathTimes {
    std::vector<double> capture, jpeg, call, total;
    std::size_t jpeg_bytes = 0;
    std::size_t call_bytes = 0;
};

// Capture, encode and call, `runs` times after one warm-up. Each picture
// is dropped before the next capture, as read_screen drops it: a picture
// still held would make the capture set up new shared memory.
bool measure_path(quorvel::gtk::X11ScreenCapture& capture, const quorvel::Monitor& monitor,
                  quorvel::JpegEncoder& encoder, int runs, PathTimes& times) {
    for (int run = -1; run < runs; ++run) {
        const auto t0 = Clock::now();
        auto image = capture.capture(monitor);
        const auto t1 = Clock::now();
        if (!image) {
            std::fprintf(stderr, "capture failed: %s\n", image.error().message.c_str());
            return false;
        }
        auto jpeg = encoder.encode(*image, 85);
        const auto t2 = Clock::now();
        if (!jpeg) {
            std::fprintf(stderr, "encode failed: %s\n", jpeg.error().message.c_str());
            return false;
        }
        const std::string call = read_image_call(*jpeg);
        const auto t3 = Clock::now();
        if (run < 0) continue;
        const auto ms = [](Clock::time_point a, Clock::time_point b) {
            return std::chrono::duration<double, std::milli>(b - a).count();
        };
        times.capture.push_back(ms(t0, t1));
        times.jpeg.push_back(ms(t1, t2));
        times.call.push_back(ms(t2, t3));
        times.total.push_back(ms(t0, t3));
        times.jpeg_bytes = jpeg->size();
        times.call_bytes = call.size();
    }
    return true;
}

double best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

void print_path(const char* name, const PathTimes& t) {
    std::printf("  %s\n", name);
    std::printf("    capture       %8.2f ms  (best %.2f)\n", median(t.capture), best(t.capture));
    std::printf("    jpeg q85      %8.2f ms  (best %.2f, %zu bytes)\n", median(t.jpeg), best(t.jpeg), t.jpeg_bytes);
    std::printf("    base64 call   %8.2f ms  (best %.2f, %zu bytes)\n", median(t.call), best(t.call), t.call_bytes);
    std::printf("    total         %8.2f ms  (best %.2f)\n", median(t.total), best(t.total));
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 20;
    unsigned threads = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--threads") == 0) {
            threads = static_cast<unsigned>(std::max(0, std::atoi(argv[++i])));
        }
    }

    XInitThreads();
    quorvel::testing::PrivateXvfb server;
    if (!server.start(screen_width, screen_height)) {
        std::fprintf(stderr, "could not start Xvfb\n");
        return 1;
    }
    std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(server.name().c_str()), XCloseDisplay);
    if (!display) {
        std::fprintf(stderr, "cannot open display %s\n", server.name().c_str());
        return 1;
    }
    draw_desktop(display.get());

    quorvel::gtk::X11ScreenCapture capture(display.get());
    auto monitors = capture.monitors();
    if (!monitors || monitors->empty()) {
        std::fprintf(stderr, "no monitors\n");
        return 1;
    }
    const quorvel::Monitor monitor = monitors->front();

    quorvel::jpeg::TurboJpegEncoder single;
    quorvel::jpeg::StripedJpegEncoder striped(threads);
    PathTimes single_times;
    PathTimes striped_times;
    if (!measure_path(capture, monitor, single, runs, single_times) ||
        !measure_path(capture, monitor, striped, runs, striped_times)) {
        return 1;
    }
    auto captured = capture.capture(monitor);
    if (!captured) {
        std::fprintf(stderr, "capture failed: %s\n", captured.error().message.c_str());
        return 1;
    }
    const quorvel::Image& frame = *captured;

    // The floor for one thread: one compression of the same pixels, handle
    // made beforehand.
    std::vector<double> bare_ms;
    tjhandle handle = tjInitCompress();
    for (int run = -1; run < runs; ++run) {
        unsigned char* out = nullptr;
        unsigned long size = 0;
        const auto t0 = Clock::now();
        const int status = tjCompress2(handle, frame.bytes().data(), frame.width, static_cast<int>(frame.stride),
                                       frame.height, TJPF_BGRX, &out, &size, TJSAMP_420, 85, 0);
        const double t = ms_since(t0);
        tjFree(out);
        if (status != 0) {
            std::fprintf(stderr, "tjCompress2 failed: %s\n", tjGetErrorStr2(handle));
            return 1;
        }
        if (run >= 0) bare_ms.push_back(t);
    }
    tjDestroy(handle);

    std::printf("screen %dx%d on %s, %d runs, %u processors (medians; total is each run's own span)\n",
                monitor.width, monitor.height, server.name().c_str(), runs, std::thread::hardware_concurrency());
    print_path("TurboJpegEncoder, one thread", single_times);
    const std::string striped_name = "StripedJpegEncoder, " + std::to_string(striped.threads()) + " threads";
    print_path(striped_name.c_str(), striped_times);
    const double total = median(striped_times.total);
    std::printf("  bare encode   %8.2f ms  (best %.2f; one tjCompress2 call)\n", median(bare_ms), best(bare_ms));
    std::printf("  striped total / bare encode = %.2f  (goal <= 1.3)\n", total / median(bare_ms));

    const int peer_runs = std::min(runs, 10);
    const std::string shot = "/tmp/quorvel-bench-" + std::to_string(::getpid()) + ".jpg";
    const std::string peer = "DISPLAY=" + server.name() + " scrot -o -q 85 " + shot + " && base64 -w0 " + shot +
                             " > /dev/null";
    if (std::system("command -v scrot > /dev/null 2>&1") != 0) {
        std::printf("  peer: scrot is not installed (apt-get install scrot); skipped\n");
        return 0;
    }
    std::vector<double> peer_ms;
    for (int run = -1; run < peer_runs; ++run) {
        const auto t0 = Clock::now();
        const int status = std::system(peer.c_str());
        const double t = ms_since(t0);
        if (status != 0) {
            std::printf("  peer: `%s` failed; skipped\n", peer.c_str());
            std::filesystem::remove(shot);
            return 0;
        }
        if (run >= 0) peer_ms.push_back(t);
    }
    std::printf("  peer          %8.2f ms  (best %.2f; scrot -q 85 + base64, whole processes, %d runs)\n",
                median(peer_ms), best(peer_ms), peer_runs);
    std::printf("  striped total / peer = %.3f  (goal <= 0.12)\n", total / median(peer_ms));
    std::filesystem::remove(shot);
    return 0;
}
