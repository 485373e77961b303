// The Windows screenshot path, stage by stage: capture of the first monitor
// (BitBlt into a DIB section), JPEG at quality 85 (stb_image_write) and the
// readImage call text (Base64). Prints medians and bests; never fails for
// being slow. Under Wine, run it on an X display of the size to measure:
//
//   Xvfb :80 -screen 0 3840x2160x24 -noreset &
//   DISPLAY=:80 tools/wine_run.sh build-windows/wineprefix
//       build-windows/bin/bench_windows_screenshot_path.exe [--runs N]
//   (one command line)
//
// The screen is covered first by a window of ours painted like a desktop
// (gradient, panels of text), so the encoder sees realistic content.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/base64.h"
#include "platform/windows/gdi_screen_capture.h"
#include "platform/windows/stb_jpeg_encoder.h"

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

}  // namespace

int main(int argc, char** argv) {
    int runs = 15;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
    }
    HWND desktop = show_desktop();

    quorvel::win::GdiScreenCapture capture;
    quorvel::win::StbJpegEncoder encoder;
    auto monitors = capture.monitors();
    if (!monitors || monitors->empty()) {
        std::fprintf(stderr, "no monitors\n");
        return 1;
    }
    const quorvel::Monitor monitor = monitors->front();

    std::vector<double> capture_ms, jpeg_ms, call_ms, total_ms;
    std::size_t jpeg_bytes = 0;
    std::size_t call_bytes = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        auto image = capture.capture(monitor);
        if (!image) {
            std::fprintf(stderr, "capture failed: %s\n", image.error().message.c_str());
            return 1;
        }
        capture_ms.push_back(ms_since(start));
        const auto encode_start = Clock::now();
        auto jpeg = encoder.encode(*image, 85);
        if (!jpeg) {
            std::fprintf(stderr, "encode failed: %s\n", jpeg.error().message.c_str());
            return 1;
        }
        jpeg_ms.push_back(ms_since(encode_start));
        const auto call_start = Clock::now();
        const std::string call = quorvel::base64_encode_between(
            "readImage(\"", {reinterpret_cast<const unsigned char*>(jpeg->data()), jpeg->size()}, "\")");
        call_ms.push_back(ms_since(call_start));
        total_ms.push_back(ms_since(start));
        jpeg_bytes = jpeg->size();
        call_bytes = call.size();
    }
    DestroyWindow(desktop);

    std::printf("Windows screenshot path, %dx%d, %d runs (median, best)\n", monitor.width, monitor.height, runs);
    std::printf("  capture       %8.2f ms  (best %.2f)\n", median(capture_ms), best(capture_ms));
    std::printf("  jpeg q85      %8.2f ms  (best %.2f, %zu bytes)\n", median(jpeg_ms), best(jpeg_ms), jpeg_bytes);
    std::printf("  base64 call   %8.2f ms  (best %.2f, %zu bytes)\n", median(call_ms), best(call_ms), call_bytes);
    std::printf("  total         %8.2f ms  (best %.2f)\n", median(total_ms), best(total_ms));
    return 0;
}
