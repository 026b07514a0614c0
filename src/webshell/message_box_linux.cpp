/*
 * Draws the error box with GTK, after routing GLib's log output and initializing GTK here, since
 * no main loop may be running yet.
 */
#include <gtk/gtk.h>

#include "webshell/glib_log.hpp"
#include "webshell/message_box.hpp"

namespace kavlion::webshell {

void show_system_error_box(const std::string& caption, const std::string& text) {
    route_glib_log();
    if (!gtk_init_check(nullptr, nullptr)) return;  // no display: nobody to show it to
    // Passing the text through "%s" keeps any percent signs in it from being read as format
    // directives.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    // Destroying only queues the work; the loop below runs pending events so the dialog is gone
    // before the call returns.
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace kavlion::webshell
