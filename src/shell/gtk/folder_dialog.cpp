/*
 * Runs the native folder chooser for a worker thread. Choose posts show to the main loop and
 * blocks on a shared promise. That promise is settled by show itself when closed or busy, by the
 * response handler, or by Close. A Pending binds the dialog, the promise and its owner, and open_
 * holds the current one so that Close can hide it and the handler can tell whether it is still
 * current. closed_ is atomic because Choose reads it off the main thread.
 */
#include "shell/gtk/folder_dialog.h"

#include <gtk/gtk.h>

#include "shell/gtk/main_thread.h"

namespace qk::gtk {

struct FolderDialog::Pending {
  GtkFileChooserNative* dialog = nullptr;
  std::shared_ptr<std::promise<Result<std::string>>> answer;
  FolderDialog* owner = nullptr;

  // Resetting answer turns any later call into a no-op, so Close and the response handler may both
  // settle without a second set_value throwing.
  void Settle(Result<std::string> choice) {
    if (!answer) return;
    answer->set_value(std::move(choice));
    answer.reset();
  }
};

FolderDialog::FolderDialog(Poster post) : post_(post ? std::move(post) : Poster(PostToMain)) {}

void FolderDialog::SetParent(GtkWindow* parent) { parent_ = parent; }

Result<std::string> FolderDialog::Choose(const std::string& start) {
  // After Close nothing is posted at all; the empty text reads as a cancel.
  if (closed_) return std::string();
  auto answer = std::make_shared<std::promise<Result<std::string>>>();
  auto chosen = answer->get_future();
  post_([this, start, answer] { show(start, answer); });
  return chosen.get();
}

void FolderDialog::Close() {
  closed_ = true;
  parent_ = nullptr;
  if (!open_) return;
  // Moving open_ out first means a response that still arrives finds the Pending no longer current
  // and leaves the unref to this method.
  std::shared_ptr<Pending> p = std::move(open_);
  gtk_native_dialog_hide(GTK_NATIVE_DIALOG(p->dialog));
  p->Settle(std::string());
  g_object_unref(p->dialog);
}

void FolderDialog::show(const std::string& start, std::shared_ptr<std::promise<Result<std::string>>> answer) {
  if (closed_) {
    answer->set_value(std::string());
    return;
  }
  if (open_) {
    // One chooser at a time; the page never asks for two.
    answer->set_value(Fail(NewError("a folder dialog is already open")));
    return;
  }
  // No title of our own: the chooser's default.
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (!start.empty()) {
    // A start folder that does not exist leaves the chooser where it likes.
    GFile* folder = g_file_new_for_path(start.c_str());
    gtk_file_chooser_set_current_folder(chooser, folder, nullptr);
    g_object_unref(folder);
  }
  auto pending = std::make_shared<Pending>(Pending{dialog, std::move(answer), this});
  open_ = pending;
  // The signal owns a heap copy of the shared pointer, deleted by the closure's destroy notify, so
  // the Pending outlives open_ being reset.
  auto* handle = new std::shared_ptr<Pending>(pending);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
        auto& p = *static_cast<std::shared_ptr<Pending>*>(data);
        std::string choice;
        if (response == GTK_RESPONSE_ACCEPT) {
          if (GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d))) {
            if (char* path = g_file_get_path(file)) {
              choice = path;
              g_free(path);
            }
            g_object_unref(file);
          }
          // A non-local choice settles with an error first, so the empty-text settle below is
          // ignored.
          if (choice.empty()) {
            p->Settle(Fail(NewError("the chosen folder is not a local folder")));
          }
        }
        p->Settle(std::move(choice));
        bool current = p->owner->open_ == p;
        if (current) p->owner->open_.reset();
        // A chooser closed by Close was let go there.
        if (current) g_object_unref(d);
      }),
      handle, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace qk::gtk
