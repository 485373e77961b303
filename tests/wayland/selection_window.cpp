// A native window holding selected text, as a user leaves one: an entry
// whose whole text the user selects with Ctrl+A. Writes "focused" to the ready
// file whenever the window gets the keyboard focus, and "selected" once its
// text is the selection (GTK then owns PRIMARY), so a test waits for states
// rather than for time. With a key log, the name of every key pressed in
// the window goes there, a line each: what else sent keys shows up.
//
// selection_window <text file> <ready file> [<key log>]
#include <gtk/gtk.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string ready_file;
std::string key_log;
bool select_when_focused = false;

void tell(const char* state) {
    const std::string fresh = ready_file + ".new";
    std::ofstream(fresh) << state << "\n";
    std::rename(fresh.c_str(), ready_file.c_str());
}

void select_all(GtkWidget* entry) {
    gtk_widget_grab_focus(entry);
    gtk_editable_select_region(GTK_EDITABLE(entry), 0, -1);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer entry) {
    tell("focused");
    if (select_when_focused) select_all(GTK_WIDGET(entry));
    return FALSE;
}

// Ctrl+A: select all, whichever widget has the focus.
gboolean on_key(GtkWidget*, GdkEventKey* key, gpointer entry) {
    if (!key_log.empty()) {
        const char* name = gdk_keyval_name(key->keyval);
        std::ofstream(key_log, std::ios::app) << (name != nullptr ? name : "unnamed") << std::endl;
    }
    if ((key->state & GDK_CONTROL_MASK) == 0 || gdk_keyval_to_lower(key->keyval) != GDK_KEY_a) return FALSE;
    select_all(GTK_WIDGET(entry));
    return TRUE;
}

void on_owner_change(GtkClipboard* clipboard, GdkEvent*, gpointer entry) {
    gpointer owner = gtk_clipboard_get_owner(clipboard);
    if (owner == entry) tell("selected");
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc > 1 && std::string(argv[1]) == "--select-when-focused") {
        select_when_focused = true;
        --argc;
        ++argv;
    }
    if (argc != 3 && argc != 4) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ready_file = argv[2];
    if (argc == 4) key_log = argv[3];
    // A selection of the user's own making: a compositor takes a new
    // selection only with the serial of an input event (a key), which GTK's
    // select-all on focus does not have.
    g_object_set(gtk_settings_get_default(), "gtk-entry-select-on-focus", FALSE, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "selection window");
    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), entry);
    g_signal_connect(gtk_clipboard_get(GDK_SELECTION_PRIMARY), "owner-change", G_CALLBACK(on_owner_change), entry);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), entry);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
