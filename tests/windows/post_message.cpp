// Posts messages to a top-level window of another program, as the shell
// does to a notification-area icon's window.
//
//   post_message.exe <window class> <window title> (<message> <wParam> <lParam>)...
//
// <message> is a number (decimal or 0x hex) or the name of a registered
// window message ("TaskbarCreated"). wParam and lParam are numbers too.
// The messages are posted in order. Exit status: 0 all posted, 1 no such
// window, 2 bad arguments, 3 one was not posted.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <vector>

namespace {

std::optional<unsigned long long> number(const wchar_t* text) {
    if (*text == L'\0') return std::nullopt;
    wchar_t* end = nullptr;
    const unsigned long long value = std::wcstoull(text, &end, 0);
    if (*end != L'\0') return std::nullopt;
    return value;
}

struct Post {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
};

std::optional<Post> post_of(wchar_t** triple) {
    UINT message = 0;
    if (const auto value = number(triple[0])) {
        message = static_cast<UINT>(*value);
    } else if (std::iswalpha(triple[0][0])) {
        message = RegisterWindowMessageW(triple[0]);
    }
    const auto wparam = number(triple[1]);
    const auto lparam = number(triple[2]);
    if (message == 0 || !wparam || !lparam) return std::nullopt;
    return Post{message, static_cast<WPARAM>(*wparam), static_cast<LPARAM>(*lparam)};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 6 || (argc - 3) % 3 != 0) {
        std::fputs("usage: post_message <class> <title> (<message> <wParam> <lParam>)...\n", stderr);
        return 2;
    }
    std::vector<Post> posts;
    for (int i = 3; i < argc; i += 3) {
        const auto post = post_of(argv + i);
        if (!post) {
            std::fputs("post_message: bad message, wParam or lParam\n", stderr);
            return 2;
        }
        posts.push_back(*post);
    }

    const HWND window = FindWindowW(argv[1], argv[2]);
    if (window == nullptr) {
        std::fprintf(stderr, "post_message: no window of that class and title (error %lu)\n", GetLastError());
        return 1;
    }
    for (const Post& post : posts) {
        if (!PostMessageW(window, post.message, post.wparam, post.lparam)) {
            std::fprintf(stderr, "post_message: PostMessageW failed (error %lu)\n", GetLastError());
            return 3;
        }
    }
    return 0;
}
