// The program the user is working in, for the reading tests: a text view
// whose selection a hotkey reads, a clipboard owner, and a picture to take a
// screenshot of. Driven through standard input, one command per line:
//
//   select <hex>           text "before <text> after" with <text> selected,
//                          the window shown and given the keyboard focus
//   no-selection           the same window with no text selected
//   clip-text <hex>        takes the clipboard with that text
//   clip-file <target> <path>  takes the clipboard offering only that target,
//                          with the file's bytes exactly
//   clip-read <target>     answers "clip-read <hex of the bytes>" or "clip-read none"
//   clip-targets           answers "clip-targets <t1> <t2> ..."
//   text                   answers "text <hex of the text view's whole text>"
//   pattern <x> <y> <w> <h>  an undecorated window with four coloured
//                          quarters: red, green / blue, white
//   hide-pattern
//
// Every other command is answered "ok <command>" once done.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

GtkWidget* text_window = nullptr;
GtkTextView* text_view = nullptr;
GtkWidget* pattern_window = nullptr;
std::string clip_target;
std::string clip_bytes;

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string to_hex(const guchar* data, gint length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (gint i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

void focus_text_window() {
    gtk_widget_show_all(text_window);
    GdkWindow* window = gtk_widget_get_window(text_window);
    // No window manager: give the focus ourselves, with the server's time.
    gtk_window_present_with_time(GTK_WINDOW(text_window), gdk_x11_get_server_time(window));
    gdk_window_focus(window, gdk_x11_get_server_time(window));
    // Under a window manager the window may not be mapped yet (BadMatch):
    // the manager gives it the focus once it is.
    gdk_x11_display_error_trap_push(gdk_display_get_default());
    XSetInputFocus(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), RevertToParent, CurrentTime);
    gtk_widget_grab_focus(GTK_WIDGET(text_view));
    gdk_display_sync(gdk_display_get_default());
    gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
}

void set_text(const std::string& text, bool selected) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(text_view);
    const std::string before = "before ";
    gtk_text_buffer_set_text(buffer, (before + text + " after").c_str(), -1);
    GtkTextIter start, end;
    gtk_text_buffer_get_iter_at_offset(buffer, &start, static_cast<gint>(g_utf8_strlen(before.c_str(), -1)));
    gtk_text_buffer_get_iter_at_offset(
        buffer, &end, static_cast<gint>(g_utf8_strlen((before + text).c_str(), static_cast<gssize>((before + text).size()))));
    if (selected) gtk_text_buffer_select_range(buffer, &start, &end);
    else gtk_text_buffer_place_cursor(buffer, &start);
    focus_text_window();
}

void serve_file(GtkClipboard*, GtkSelectionData* data, guint, gpointer) {
    gtk_selection_data_set(data, gdk_atom_intern(clip_target.c_str(), FALSE), 8,
                           reinterpret_cast<const guchar*>(clip_bytes.data()), static_cast<gint>(clip_bytes.size()));
}

void draw_quarters(GtkWidget* widget, cairo_t* cr, gpointer) {
    const double w = gtk_widget_get_allocated_width(widget), h = gtk_widget_get_allocated_height(widget);
    const double colours[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 1, 1}};
    for (int i = 0; i < 4; ++i) {
        cairo_set_source_rgb(cr, colours[i][0], colours[i][1], colours[i][2]);
        cairo_rectangle(cr, (i % 2) * w / 2, (i / 2) * h / 2, w / 2, h / 2);
        cairo_fill(cr);
    }
}

void answer(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void handle(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (command == "select" || command == "no-selection") {
        std::string hex;
        words >> hex;
        set_text(from_hex(hex), command == "select");
    } else if (command == "clip-text") {
        std::string hex;
        words >> hex;
        gtk_clipboard_set_text(clipboard, from_hex(hex).c_str(), -1);
    } else if (command == "clip-file") {
        std::string path;
        words >> clip_target >> path;
        std::ifstream file(path, std::ios::binary);
        clip_bytes.assign(std::istreambuf_iterator<char>(file), {});
        GtkTargetEntry entry{const_cast<gchar*>(clip_target.c_str()), 0, 0};
        gtk_clipboard_set_with_data(clipboard, &entry, 1, serve_file, nullptr, nullptr);
    } else if (command == "clip-read") {
        std::string target;
        words >> target;
        GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target.c_str(), FALSE));
        if (data != nullptr && gtk_selection_data_get_length(data) >= 0) {
            answer("clip-read " + to_hex(gtk_selection_data_get_data(data), gtk_selection_data_get_length(data)));
        } else {
            answer("clip-read none");
        }
        if (data != nullptr) gtk_selection_data_free(data);
        return;
    } else if (command == "clip-targets") {
        GdkAtom* targets = nullptr;
        gint count = 0;
        std::string out = "clip-targets";
        if (gtk_clipboard_wait_for_targets(clipboard, &targets, &count)) {
            for (gint i = 0; i < count; ++i) {
                gchar* name = gdk_atom_name(targets[i]);
                out += std::string(" ") + name;
                g_free(name);
            }
            g_free(targets);
        }
        answer(out);
        return;
    } else if (command == "text") {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(text_view);
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
        answer("text " + to_hex(reinterpret_cast<const guchar*>(text), static_cast<gint>(std::strlen(text))));
        g_free(text);
        return;
    } else if (command == "pattern") {
        int x = 0, y = 0, w = 0, h = 0;
        words >> x >> y >> w >> h;
        if (pattern_window == nullptr) {
            pattern_window = gtk_window_new(GTK_WINDOW_POPUP);
            GtkWidget* area = gtk_drawing_area_new();
            g_signal_connect(area, "draw", G_CALLBACK(draw_quarters), nullptr);
            gtk_container_add(GTK_CONTAINER(pattern_window), area);
        }
        gtk_window_move(GTK_WINDOW(pattern_window), x, y);
        gtk_window_resize(GTK_WINDOW(pattern_window), w, h);
        gtk_widget_show_all(pattern_window);
        // Let it be drawn before answering.
        for (int i = 0; i < 20; ++i) {
            while (gtk_events_pending()) gtk_main_iteration();
            g_usleep(10'000);
        }
        gdk_display_sync(gdk_display_get_default());
    } else if (command == "hide-pattern") {
        if (pattern_window != nullptr) gtk_widget_hide(pattern_window);
    } else {
        answer("unknown " + command);
        return;
    }
    answer("ok " + command);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        gtk_main_quit();
        return FALSE;
    }
    if (line != nullptr) {
        std::string text(line, length);
        g_free(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        handle(text);
    }
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    text_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(text_window), "Foreground");
    gtk_window_move(GTK_WINDOW(text_window), 700, 100);
    gtk_window_set_default_size(GTK_WINDOW(text_window), 400, 200);
    text_view = GTK_TEXT_VIEW(gtk_text_view_new());
    gtk_container_add(GTK_CONTAINER(text_window), GTK_WIDGET(text_view));
    g_signal_connect(text_window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
    answer("ready");
    gtk_main();
    return 0;
}
