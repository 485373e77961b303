// A known picture on the screen, captured, and read back from the JPEG by
// an independent decoder.
#include <gtest/gtest.h>
#include <stb_image.h>
#include <windows.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/jpeg/striped_jpeg_encoder.h"
#include "platform/windows/gdi_screen_capture.h"

namespace quorvel::win {
namespace {

struct Colour {
    int r, g, b;
};

// Top left, top right, bottom left, bottom right.
constexpr std::array<Colour, 4> quarter_colours{{{220, 30, 30}, {30, 200, 40}, {20, 40, 210}, {250, 250, 250}}};

int quarter_at(int x, int y, int width, int height) { return (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1); }

LRESULT CALLBACK paint_quarters(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message != WM_PAINT) return DefWindowProcW(window, message, wparam, lparam);
    PAINTSTRUCT paint;
    const HDC dc = BeginPaint(window, &paint);
    RECT client;
    GetClientRect(window, &client);
    const int half_x = client.right / 2;
    const int half_y = client.bottom / 2;
    const RECT quarters[4] = {{0, 0, half_x, half_y},
                              {half_x, 0, client.right, half_y},
                              {0, half_y, half_x, client.bottom},
                              {half_x, half_y, client.right, client.bottom}};
    for (int i = 0; i < 4; ++i) {
        const HBRUSH brush = CreateSolidBrush(RGB(quarter_colours[i].r, quarter_colours[i].g, quarter_colours[i].b));
        FillRect(dc, &quarters[i], brush);
        DeleteObject(brush);
    }
    EndPaint(window, &paint);
    return 0;
}

// A topmost window over the whole primary monitor, painted in quarters.
class QuartersWindow {
public:
    explicit QuartersWindow(const Monitor& area) {
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof(window_class);
        window_class.lpfnWndProc = paint_quarters;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"QuorvelQuartersTest";
        RegisterClassExW(&window_class);
        window_ = CreateWindowExW(WS_EX_TOPMOST, window_class.lpszClassName, L"quarters", WS_POPUP | WS_VISIBLE,
                                  area.x, area.y, area.width, area.height, nullptr, nullptr,
                                  window_class.hInstance, nullptr);
        UpdateWindow(window_);
        // Lets the window reach the screen before anyone looks.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
        while (std::chrono::steady_clock::now() < until) {
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~QuartersWindow() {
        if (window_ != nullptr) DestroyWindow(window_);
    }
    bool ok() const { return window_ != nullptr; }

private:
    HWND window_ = nullptr;
};

Colour bgrx_pixel(const Image& image, int x, int y) {
    const unsigned char* p = image.bytes().data() + static_cast<std::size_t>(y) * image.stride + static_cast<std::size_t>(x) * 4;
    return {p[2], p[1], p[0]};
}

TEST(GdiScreenCapture, ListsTheScreenAsItsMonitor) {
    GdiScreenCapture capture;
    const auto monitors = capture.monitors();
    ASSERT_TRUE(monitors) << monitors.error().message;
    ASSERT_FALSE(monitors->empty());
    const Monitor& primary = monitors->front();
    EXPECT_EQ(primary.x, 0);
    EXPECT_EQ(primary.y, 0);
    EXPECT_EQ(primary.width, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(primary.height, GetSystemMetrics(SM_CYSCREEN));
}

TEST(GdiScreenCapture, CapturesTheMonitorAndItsJpegDecodesToTheSamePicture) {
    GdiScreenCapture capture;
    const auto monitors = capture.monitors();
    ASSERT_TRUE(monitors && !monitors->empty());
    const Monitor screen = monitors->front();
    const QuartersWindow quarters(screen);
    ASSERT_TRUE(quarters.ok());

    const auto image = capture.capture(screen);
    ASSERT_TRUE(image) << image.error().message;
    ASSERT_EQ(image->width, screen.width);
    ASSERT_EQ(image->height, screen.height);
    EXPECT_EQ(image->layout, PixelLayout::bgrx);
    EXPECT_EQ(image->stride, static_cast<std::size_t>(screen.width) * 4);
    ASSERT_GE(image->bytes().size(), image->stride * static_cast<std::size_t>(screen.height));

    // The corners tell a shifted or flipped picture from the right one.
    const int w = screen.width;
    const int h = screen.height;
    const std::array<std::pair<int, int>, 8> probes{{{0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1},
                                                     {w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}}};
    for (const auto& [x, y] : probes) {
        const Colour want = quarter_colours[quarter_at(x, y, w, h)];
        const Colour got = bgrx_pixel(*image, x, y);
        EXPECT_EQ(got.r, want.r) << x << "," << y;
        EXPECT_EQ(got.g, want.g) << x << "," << y;
        EXPECT_EQ(got.b, want.b) << x << "," << y;
    }

    // Part of the screen: the lower right quarter alone.
    const auto part = capture.capture({w / 2, h / 2, w / 2, h / 2});
    ASSERT_TRUE(part) << part.error().message;
    EXPECT_EQ(bgrx_pixel(*part, 0, 0).r, quarter_colours[3].r);
    EXPECT_EQ(bgrx_pixel(*part, 0, 0).b, quarter_colours[3].b);

    jpeg::StripedJpegEncoder encoder;
    const auto jpeg = encoder.encode(*image, 85);
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    int decoded_width = 0;
    int decoded_height = 0;
    int channels = 0;
    const std::unique_ptr<unsigned char, void (*)(void*)> decoded(
        stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(jpeg->data()), static_cast<int>(jpeg->size()),
                              &decoded_width, &decoded_height, &channels, 3),
        stbi_image_free);
    ASSERT_NE(decoded, nullptr) << stbi_failure_reason();
    EXPECT_EQ(decoded_width, w);
    EXPECT_EQ(decoded_height, h);
    for (const auto& [x, y] : probes) {
        const Colour want = quarter_colours[quarter_at(x, y, w, h)];
        const unsigned char* p = decoded.get() + (static_cast<std::size_t>(y) * decoded_width + x) * 3;
        EXPECT_LE(std::abs(p[0] - want.r), 8) << x << "," << y;
        EXPECT_LE(std::abs(p[1] - want.g), 8) << x << "," << y;
        EXPECT_LE(std::abs(p[2] - want.b), 8) << x << "," << y;
    }
}

TEST(GdiScreenCapture, RefusesAnEmptyArea) {
    GdiScreenCapture capture;
    EXPECT_FALSE(capture.capture({0, 0, 0, 10}));
    EXPECT_FALSE(capture.capture({0, 0, 10, -1}));
}

}  // namespace
}  // namespace quorvel::win
