/*
 * Shows modal GTK file choosers, one for picking a folder and one for a save path, starting GTK
 * the first time either is used. Both go through run, which builds the dialog and blocks in
 * gtk_dialog_run until the user answers. It then destroys the dialog and runs pending GTK events
 * before returning. The result is the chosen path, or nothing on cancel, on a closed dialog or
 * when GTK could not start.
 */
#include "dnq_common/platform/gui/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <string>

#include "dnq_common/platform/logging.hpp"

namespace dnq_common::platform {

namespace {

constexpr std::string_view kTarget = "dnq_common::platform::gui::gtk_dialogs";

class GtkFileDialogs final : public FileDialogs {
  public:
    std::optional<std::filesystem::path> pick_folder(std::string_view title) override {
        return run(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::string(title), "_Open", {});
    }

    std::optional<std::filesystem::path> save_file(std::string_view title,
                                                   std::string_view suggested_name) override {
        return run(GTK_FILE_CHOOSER_ACTION_SAVE, std::string(title), "_Save",
                   std::string(suggested_name));
    }

  private:
    // GTK starts once; a failed start is not retried.
    bool started() {
        if (!tried_) {
            tried_ = true;
            // GTK would otherwise switch LC_NUMERIC to the user's locale and turn the decimal
            // point of every number the program writes into a comma.
            gtk_disable_setlocale();
            // No command-line arguments are passed; a false result leaves ready_ false for good,
            // since tried_ is already set.
            ready_ = gtk_init_check(nullptr, nullptr) != FALSE;
            if (!ready_) logging::logger(kTarget).error("Failed to start GTK for the file dialogs");
        }
        return ready_;
    }

    std::optional<std::filesystem::path> run(GtkFileChooserAction action, const std::string& title,
                                             const char* accept_label,
                                             const std::string& suggested_name) {
        if (!started()) return std::nullopt;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), nullptr, action, "_Cancel",
                                                        GTK_RESPONSE_CANCEL, accept_label,
                                                        GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
            // GTK asks before an existing file is replaced.
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            if (!suggested_name.empty())
                gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
        }
        std::optional<std::filesystem::path> chosen;
        // Any other answer, such as Cancel or closing the dialog, leaves chosen empty.
        if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
            // The name is null when the choice has no local path; the string GTK returns is freed
            // with g_free once copied.
            if (gchar* file = gtk_file_chooser_get_filename(chooser); file != nullptr) {
                chosen = std::filesystem::path(file);
                g_free(file);
            }
        }
        gtk_widget_destroy(dialog);
        // Lets GTK take the dialog off the screen before the frame goes on.
        while (gtk_events_pending()) gtk_main_iteration();
        return chosen;
    }

    // tried_ becomes true on the first dialog; ready_ holds whether that start succeeded.
    bool tried_ = false;
    bool ready_ = false;
};

}  // namespace

std::unique_ptr<FileDialogs> make_gtk_file_dialogs() {
    return std::make_unique<GtkFileDialogs>();
}

}  // namespace dnq_common::platform
