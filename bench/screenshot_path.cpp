// "Read my screen" from pixels to the script for the page: capture, JPEG
// (quality 85), Base64, JSON string literal — each stage's median over the
// runs and their total — against two references: TurboJPEG alone on the
// same frame (the floor: the encode cannot be avoided) and the
// whole-process peer `scrot -q 85` followed by `base64 -w0`.
//
//   bench_screenshot_path [--runs N]
//
// Starts its own 3840x2160 Xvfb (display 450 or the next free one) and
// draws text in several fonts and colours, gradients, panels and a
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
#include <string>
#include <thread>
#include <vector>

#include "app/base64.h"
#include "app/json_string.h"
#include "platform/linux/turbojpeg_encoder.h"
#include "platform/linux/x11_screen_capture.h"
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

}  // namespace

int main(int argc, char** argv) {
    int runs = 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
    }

    XInitThreads();
    quorvel::testing::PrivateXvfb server;
    if (!server.start(450, 50, screen_width, screen_height)) {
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
    quorvel::gtk::TurboJpegEncoder encoder;
    auto monitors = capture.monitors();
    if (!monitors || monitors->empty()) {
        std::fprintf(stderr, "no monitors\n");
        return 1;
    }
    const quorvel::Monitor monitor = monitors->front();

    std::vector<double> capture_ms, jpeg_ms, base64_ms, json_ms, total_ms, bare_ms;
    std::size_t jpeg_bytes = 0;
    std::size_t script_bytes = 0;
    quorvel::Image frame;
    for (int run = -1; run < runs; ++run) {  // run -1 warms up
        const auto t0 = Clock::now();
        auto image = capture.capture(monitor);
        const double t_capture = ms_since(t0);
        if (!image) {
            std::fprintf(stderr, "capture failed: %s\n", image.error().message.c_str());
            return 1;
        }
        const auto t1 = Clock::now();
        auto jpeg = encoder.encode(*image, 85);
        const double t_jpeg = ms_since(t1);
        if (!jpeg) {
            std::fprintf(stderr, "encode failed: %s\n", jpeg.error().message.c_str());
            return 1;
        }
        const auto t2 = Clock::now();
        const std::string base64 = quorvel::base64_encode(
            {reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size()});
        const double t_base64 = ms_since(t2);
        const auto t3 = Clock::now();
        auto literal = quorvel::json_string_literal(base64);
        const std::string script = "readImage(" + literal.value_or("\"\"") + ")";
        const double t_json = ms_since(t3);
        if (run < 0) continue;
        capture_ms.push_back(t_capture);
        jpeg_ms.push_back(t_jpeg);
        base64_ms.push_back(t_base64);
        json_ms.push_back(t_json);
        total_ms.push_back(t_capture + t_jpeg + t_base64 + t_json);
        jpeg_bytes = jpeg->size();
        script_bytes = script.size();
        frame = std::move(*image);
    }

    // The floor: one compression of the same pixels, handle made beforehand.
    tjhandle handle = tjInitCompress();
    for (int run = -1; run < runs; ++run) {
        unsigned char* out = nullptr;
        unsigned long size = 0;
        const auto t0 = Clock::now();
        const int status = tjCompress2(handle, frame.pixels.data(), frame.width, static_cast<int>(frame.stride),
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

    std::printf("screen %dx%d on %s, %d runs (medians)\n", monitor.width, monitor.height, server.name().c_str(), runs);
    std::printf("  capture       %8.2f ms\n", median(capture_ms));
    std::printf("  jpeg q85      %8.2f ms  (%zu bytes)\n", median(jpeg_ms), jpeg_bytes);
    std::printf("  base64        %8.2f ms\n", median(base64_ms));
    std::printf("  json literal  %8.2f ms  (script %zu bytes)\n", median(json_ms), script_bytes);
    std::printf("  total         %8.2f ms\n", median(total_ms));
    std::printf("  bare encode   %8.2f ms  (tjCompress2 only)\n", median(bare_ms));
    std::printf("  total / bare encode = %.2f  (goal <= 1.3)\n", median(total_ms) / median(bare_ms));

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
    std::printf("  peer          %8.2f ms  (scrot -q 85 + base64, whole processes, %d runs)\n", median(peer_ms),
                peer_runs);
    std::printf("  total / peer = %.3f  (goal <= 0.12)\n", median(total_ms) / median(peer_ms));
    std::filesystem::remove(shot);
    return 0;
}
