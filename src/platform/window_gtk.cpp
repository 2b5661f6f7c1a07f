/*
 * Shows the program's windows with GTK and WebKitGTK, and carries command calls between the page
 * in the main window and the program. The loader takes the table at the end of the file, opens a
 * host through it, and then has the main window created on that host. A call from the page arrives
 * as a script message, is checked against the page's address, goes to the handler, and its reply
 * returns to the page through the main loop. Widgets belong to the thread that runs that loop, so
 * work from other threads is queued onto it.
 */
#include "platform/shell.hpp"
#include "platform/window.hpp"
#include "platform/window_module.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The window module (plivon-window.so), built with PLIVON_WINDOW.

// GTK and WebKitGTK are used through their umbrella headers, which are the
// only ones they allow to be included.
// NOLINTBEGIN(misc-include-cleaner)
namespace plivon::platform {
namespace {

// Null until open_gtk() sets it; lines logged before that are dropped.
WindowLog g_log = nullptr;

void log_line(int level, const char* text) {
    if (g_log) g_log(level, text);
}

// Defines window.plivon.invoke on every page of the main window.
constexpr const char* kBridgeScript = R"JS((function () {
  if (window.plivon) return;
  let next = 0;
  const pending = new Map();
  window.plivon = {
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const id = ++next;
        pending.set(id, { resolve, reject });
        window.webkit.messageHandlers.plivon.postMessage(
          JSON.stringify({ id, name, args: args === undefined ? {} : args }));
      });
    },
    _reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      (ok ? p.resolve : p.reject)(value);
    },
  };
})();)JS";

// Shown when no front end is carried: waits for the server, then opens its
// admin page.
std::string builtin_page(const std::string& origin) {
    // The page asks for the status about every 250 ms. Ready leads to the admin page and ends the
    // polling, Error shows its message and ends it, and a rejected call is shown but tried again.
    // The address goes through a JSON dump so that it lands in the script as a quoted string.
    return R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Plivon</title>
<style>body{font:16px sans-serif;display:flex;align-items:center;justify-content:center;height:100vh;margin:0}</style>
</head><body><p id="status">Starting…</p><script>
async function wait() {
  for (;;) {
    try {
      const s = await window.plivon.invoke('get_startup_status');
      if (s.status === 'Ready') { location.href = )HTML" +
           nlohmann::json(origin + "/admin/").dump() + R"HTML(; return; }
      if (s.status === 'Error') { document.getElementById('status').textContent = s.message; return; }
    } catch (e) { document.getElementById('status').textContent = String(e); }
    await new Promise(r => setTimeout(r, 250));
  }
}
wait();
</script></body></html>)HTML";
}

// Runs `work` on the GTK main loop and waits for its result.
template <typename T>
T on_main_loop(std::function<T()> work) {
    // On the loop's own thread the work runs at once: queued, it would wait for a loop that this
    // very wait holds up.
    if (g_main_context_is_owner(g_main_context_default())) return work();
    // The queued callback gets its own shared pointer to the task, which it deletes after the run.
    // What `work` throws is kept in the future and thrown again by get() in the calling thread.
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(work));
    auto result = task->get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* t = static_cast<std::shared_ptr<std::packaged_task<T()>>*>(data);
            (**t)();
            delete t;
            // Ends the source after one run; a second run would use the pointer just deleted.
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<std::packaged_task<T()>>(task));
    return result.get();
}

// The windows, dialogs and main view have no lock: they are used on the main loop, and calls from
// other threads are passed to it. The two atomic flags are what choose_file() may read directly
// from its waiting thread.
class GtkHost : public WindowHost {
public:
    void run_loop() override {
        // A quit asked for before the loop began would find no loop to end, so it is looked for
        // here and gtk_main() is not entered. loop_ended_ is set in both cases, which lets a
        // waiting choose_file() return.
        if (!quit_.load()) gtk_main();
        loop_ended_ = true;
    }
    void quit() override {
        // The first call alone queues the work; later calls find the flag set and return.
        if (quit_.exchange(true)) return;
        g_idle_add(
            [](gpointer data) -> gboolean {
                // Open dialogs are answered first, while the loop still runs and their waiting
                // threads can be released in the ordinary way. The level is tested because
                // gtk_main_quit() needs a running gtk_main().
                static_cast<GtkHost*>(data)->cancel_dialogs();
                if (gtk_main_level() > 0) gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            this);
    }
    std::expected<bool, std::string> focus(const std::string& label) override {
        // Capturing by reference works because the caller's frame stays in place until the result
        // is back. A label that is not found gives false, not an error.
        return on_main_loop<std::expected<bool, std::string>>([&]() -> std::expected<bool, std::string> {
            auto it = windows_.find(label);
            if (it == windows_.end()) return false;
            gtk_window_present(it->second);
            return true;
        });
    }
    std::expected<void, std::string> open(const WindowSpec& spec) override {
        return on_main_loop<std::expected<void, std::string>>([&]() -> std::expected<void, std::string> {
            // The label is the key in windows_; a second window under it would replace the entry,
            // and closing either would then remove it.
            if (windows_.contains(spec.label)) return std::unexpected("a window labelled " + spec.label + " exists");
            // This view gets a content manager of its own, without the bridge script, so its pages
            // have no window.plivon.
            GtkWidget* view = webkit_web_view_new();
            GtkWindow* window = make_window(spec.label, spec.title.c_str(), spec.width, spec.height, spec.min_width,
                                            spec.min_height, view);
            webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), spec.url.c_str());
            gtk_widget_show_all(GTK_WIDGET(window));
            return {};
        });
    }

    std::expected<FileChoice, std::string> choose_file(const FileDialogSpec& spec) override {
        // The dialog answers on the loop this thread would be waiting for.
        if (g_main_context_is_owner(g_main_context_default())) {
            return std::unexpected(std::string("a file dialog cannot wait on the window's own loop"));
        }
        if (quit_.load()) return FileChoice{};
        auto pending = std::make_shared<PendingDialog>();
        auto answer = pending->promise.get_future();
        // The tuple holds a copy of the spec and a share of the pending dialog: the waiting thread
        // may give up when the loop ends, and its own arguments are then gone.
        auto* show = new std::tuple<GtkHost*, FileDialogSpec, std::shared_ptr<PendingDialog>>(this, spec, pending);
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                auto* t = static_cast<std::tuple<GtkHost*, FileDialogSpec, std::shared_ptr<PendingDialog>>*>(data);
                std::get<0>(*t)->show_dialog(std::get<1>(*t), std::get<2>(*t));
                delete t;
                return G_SOURCE_REMOVE;
            },
            show);
        // Ending the program answers an open dialog as cancelled; once the
        // loop has ended nothing would answer, so the wait ends with it.
        while (answer.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            if (loop_ended_.load()) return FileChoice{};
        }
        return answer.get();
    }

    // A file dialog on the screen and the thread waiting for its answer.
    struct PendingDialog {
        // Owned jointly by the waiting thread, dialogs_ and the dialog's signal data, so the
        // promise lives until the last of them lets go.
        std::promise<FileChoice> promise;
        GtkWidget* dialog = nullptr;
    };

    void show_dialog(const FileDialogSpec& spec, const std::shared_ptr<PendingDialog>& pending) {
        // Tested again on the loop, because a quit may have come since choose_file() looked.
        // cancel_dialogs() could have run already, and a dialog opened now would not be closed by
        // it.
        if (quit_.load()) {
            pending->promise.set_value(FileChoice{});
            return;
        }
        GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
        const char* accept = "_Open";
        if (spec.kind == FileDialogSpec::Kind::save_file) {
            action = GTK_FILE_CHOOSER_ACTION_SAVE;
            accept = "_Save";
        } else if (spec.kind == FileDialogSpec::Kind::pick_folder) {
            action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
            accept = "_Select";
        }
        // Without a main window the parent is null and the dialog stands alone.
        auto main = windows_.find("main");
        GtkWindow* parent = main == windows_.end() ? nullptr : main->second;
        GtkWidget* dialog = gtk_file_chooser_dialog_new(nullptr, parent, action, "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                                        GTK_RESPONSE_ACCEPT, nullptr);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        // Only paths of this machine: the answer is a path, never a URI.
        gtk_file_chooser_set_local_only(chooser, TRUE);
        if (spec.kind == FileDialogSpec::Kind::pick_folder) {
            // Opened on its recent files, a folder dialog has no folder to
            // select until one is entered.
            gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
        }
        if (spec.kind == FileDialogSpec::Kind::save_file) {
            // The dialog itself asks before an existing file is picked, so the caller gets the
            // path after that question.
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            gtk_file_chooser_set_current_name(chooser, spec.suggested_name.c_str());
        }
        if (!spec.filter_extension.empty()) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, spec.filter_name.c_str());
            // The extension comes without its dot: "csv" becomes the pattern "*.csv". The chooser
            // takes over the new filter, so it is not released here.
            gtk_file_filter_add_pattern(filter, ("*." + spec.filter_extension).c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
        // Stored before the dialog is shown, since settle() needs both the widget and the list
        // entry when the answer comes.
        pending->dialog = dialog;
        dialogs_.push_back(pending);
        // Belongs to the signal connection: free_dialog_data() deletes it when the handler goes
        // away with the dialog.
        auto* data = new std::pair<GtkHost*, std::shared_ptr<PendingDialog>>(this, pending);
        g_signal_connect_data(dialog, "response", G_CALLBACK(on_dialog_response), data, free_dialog_data,
                              GConnectFlags{});
        gtk_widget_show(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
    }

    static void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) {
        auto* d = static_cast<std::pair<GtkHost*, std::shared_ptr<PendingDialog>>*>(data);
        FileChoice choice;
        // Any other response, be it the Cancel button, Escape or the window's close button, leaves
        // the choice at its default, cancelled.
        if (response == GTK_RESPONSE_ACCEPT) {
            gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
            // No file name after an accepted dialog means that the selection has no local path,
            // which is told apart from a cancel.
            if (path) {
                choice.kind = FileChoice::Kind::chosen;
                choice.path = path;
            } else {
                choice.kind = FileChoice::Kind::not_local;
            }
            g_free(path);
        }
        d->first->settle(d->second, std::move(choice));
    }
    static void free_dialog_data(gpointer data, GClosure* /*closure*/) {
        delete static_cast<std::pair<GtkHost*, std::shared_ptr<PendingDialog>>*>(data);
    }

    // Answers the waiting thread once and closes the dialog. On the loop.
    // `pending` must not be an entry of dialogs_, which this erases.
    void settle(const std::shared_ptr<PendingDialog>& pending, FileChoice choice) {
        // Membership in dialogs_ is what makes the answer happen once: the entry is erased before
        // the promise is set, so a later call for the same dialog finds nothing and returns.
        // Setting a promise twice would throw.
        auto it = std::ranges::find(dialogs_, pending);
        if (it == dialogs_.end()) return;
        dialogs_.erase(it);
        pending->promise.set_value(std::move(choice));
        gtk_widget_destroy(pending->dialog);
    }

    // Closes every open dialog as cancelled. On the loop.
    void cancel_dialogs() {
        while (!dialogs_.empty()) {
            // Copied, not referenced, because settle() erases the entry. Each round removes one,
            // so the loop ends with the list empty.
            const auto first = dialogs_.front();
            settle(first, FileChoice{});
        }
    }

    GtkWindow* make_window(const std::string& label, const char* title, int width, int height, int min_width,
                           int min_height, GtkWidget* view) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), title);
        gtk_window_set_default_size(GTK_WINDOW(window), width, height);
        GdkGeometry geometry{};
        geometry.min_width = min_width;
        geometry.min_height = min_height;
        // The default size is where the window starts; this hint is what stops the user from
        // shrinking it below the minimum.
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
        gtk_container_add(GTK_CONTAINER(window), view);
        // Entered before the window is shown, so focus() and the duplicate check in open() know
        // the label from here on. The pointer is borrowed; closed() removes it when GTK destroys
        // the window.
        windows_[label] = GTK_WINDOW(window);
        // Carries a copy of the label, as the caller's string may be gone when the window closes.
        // free_closing() deletes it with the connection.
        auto* closing = new std::pair<GtkHost*, std::string>(this, label);
        g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), closing, free_closing, GConnectFlags{});
        return GTK_WINDOW(window);
    }

    static void on_destroy(GtkWidget* /*widget*/, gpointer data) {
        // Runs for every way a window goes, whether the user closed it or the code destroyed it,
        // so the clean-up has one path.
        auto* c = static_cast<std::pair<GtkHost*, std::string>*>(data);
        c->first->closed(c->second);
    }
    static void free_closing(gpointer data, GClosure* /*closure*/) {
        delete static_cast<std::pair<GtkHost*, std::string>*>(data);
    }

    void closed(const std::string& label) {
        windows_.erase(label);
        // Clears the borrowed view, so a script message that still arrives finds null and is
        // dropped. The callback comes last, when the host no longer lists the window.
        if (label == "main") main_view_ = nullptr;
        if (label == "main" && on_main_closed_) on_main_closed_();
    }

    // The user asked to close the main window. Closing it ends the program
    // and with it the server of every till, so when something would be cut
    // short the user is asked first; the answer decides. On the loop.
    static gboolean on_main_delete(GtkWidget* window, GdkEvent* /*event*/, gpointer data) {
        auto* host = static_cast<GtkHost*>(data);
        // FALSE lets GTK go on and destroy the window, TRUE keeps it open. Once the program is
        // ending there is nothing left to ask.
        if (host->quit_.load()) return FALSE;
        // Another attempt to close brings the open question to the front instead of adding a
        // second one.
        if (host->close_dialog_) {
            gtk_window_present(GTK_WINDOW(host->close_dialog_));
            return TRUE;
        }
        // Asked afresh at each attempt, since what would be cut short changes over time. A spec
        // without the function counts as nothing to warn of.
        const std::string warning = host->main_spec_.close_warning ? host->main_spec_.close_warning() : "";
        if (warning.empty()) {
            log_line(0, "The main window was closed by the user");
            return FALSE;
        }
        // The warning is passed through "%s" so that a percent sign in it is not taken as a
        // format.
        GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING,
                                                   GTK_BUTTONS_NONE, "%s", warning.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), "Close Plivon?");
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Keep running", GTK_RESPONSE_CANCEL, "_Close and stop the server",
                               GTK_RESPONSE_ACCEPT, nullptr);
        // Return or Escape keeps the server running: stopping it takes a
        // deliberate choice.
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        host->close_dialog_ = dialog;
        // GObject sets close_dialog_ back to null when the dialog goes, whichever way that
        // happens, so the test above does not meet a dead pointer.
        g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&host->close_dialog_));
        g_signal_connect(dialog, "response", G_CALLBACK(on_close_answer), host);
        log_line(0, ("Closing the main window waits for the user's answer: " + warning).c_str());
        gtk_widget_show(dialog);
        gtk_window_present(GTK_WINDOW(dialog));
        return TRUE;
    }

    static void on_close_answer(GtkDialog* dialog, gint response, gpointer data) {
        auto* host = static_cast<GtkHost*>(data);
        // The question goes away whatever the answer was, which also clears close_dialog_ through
        // its weak pointer.
        gtk_widget_destroy(GTK_WIDGET(dialog));
        if (response != GTK_RESPONSE_ACCEPT) {
            log_line(0, "The user kept the main window open; the server keeps running");
            return;
        }
        log_line(0, "The user confirmed closing the main window");
        // Looked up again because the window may have gone while the question was open. Destroying
        // it directly sends no delete-event, so the user is not asked twice, but "destroy" still
        // fires and closed() runs.
        if (auto it = host->windows_.find("main"); it != host->windows_.end()) {
            gtk_widget_destroy(GTK_WIDGET(it->second));
        }
    }

    // The main window's bridge.
    std::map<std::string, GtkWindow*> windows_;
    // The question asked before the main window closes, while it shows.
    GtkWidget* close_dialog_ = nullptr;
    // This and the handler, spec and view below are filled by create_gtk_main_window(); the
    // callback may be empty and is tested before its call.
    std::function<void()> on_main_closed_;
    std::function<void(int)> on_exit_signal_;
    BridgeHandler handler_;
    MainWindowSpec main_spec_;
    // Borrowed: the window's widget tree owns the view. Null before the main window is made and
    // after it has closed.
    WebKitWebView* main_view_ = nullptr;

private:
    // The file dialogs on the screen, oldest first; touched on the loop only.
    std::vector<std::shared_ptr<PendingDialog>> dialogs_;
    // Goes from false to true once and is not reset, so a host that has quit does not run its loop
    // again.
    std::atomic<bool> quit_{false};
    // Set when run_loop() is done; it tells a waiting choose_file() that no answer will come from
    // the loop.
    std::atomic<bool> loop_ended_{false};
};

// True when the page showing is one the program serves or carries.
bool trusted_page(const GtkHost& host, const char* uri) {
    if (!uri) return false;
    const std::string_view page(uri);
    const std::string& origin = host.main_spec_.local_origin;
    // The character after the origin must be a slash or the end. With an origin ending in ":9388",
    // a page at ":9388/admin/" matches, while ":93880/" does not, because a "0" follows. An empty
    // origin is skipped, as every address starts with it.
    if (!origin.empty() && page.starts_with(origin) && (page.size() == origin.size() || page[origin.size()] == '/')) {
        return true;
    }
    if (host.main_spec_.front_end) {
        // Compares file URIs, since that is the form the view reports. The slash added to the
        // folder keeps a sibling such as "till-old" from matching "till"; a path that cannot be
        // turned into a URI matches nothing.
        gchar* folder = g_filename_to_uri(host.main_spec_.front_end->parent_path().c_str(), nullptr, nullptr);
        const bool inside = folder && page.starts_with(std::string(folder) + "/");
        g_free(folder);
        return inside;
    }
    return false;
}

void reply_to_page(WebKitWebView* view, long long id, bool ok, const std::string& json) {
    // The value is pasted in as a script expression, so `json` must be complete JSON text: id 7
    // with {"a":1} gives window.plivon._reply(7,true,{"a":1});. A page that has since been
    // replaced does not know the id and ignores the reply.
    const std::string script = "window.plivon._reply(" + std::to_string(id) + "," + (ok ? "true" : "false") + "," +
                               json + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* host = static_cast<GtkHost*>(data);
    WebKitWebView* view = host->main_view_;
    // A message may still be delivered after the main window closed.
    if (!view) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    gchar* text = jsc_value_to_string(value);
    const std::string message = text ? text : "";
    g_free(text);
    nlohmann::json call;
    // Text that does not parse has no id to answer to, so it is dropped without a reply; the same
    // goes for a call with a missing or wrongly typed id or name below.
    try {
        call = nlohmann::json::parse(message);
    } catch (const std::exception&) {
        return;
    }
    if (!call.is_object() || !call.contains("id") || !call["id"].is_number_integer() || !call.contains("name") ||
        !call["name"].is_string()) {
        return;
    }
    const long long id = call["id"].get<long long>();
    // The bridge script is added to whatever page the main view loads, so the decision is made
    // here, for each call, by the address the view shows at that moment.
    if (!trusted_page(*host, webkit_web_view_get_uri(view))) {
        log_line(1, "A command call from a page the program does not serve was refused");
        // The reply is JSON text, hence the inner quotes: the page's promise is rejected with a
        // plain string.
        reply_to_page(view, id, false, "\"commands are not available to this page\"");
        return;
    }
    // A call without arguments reaches the handler as an empty object, so it can parse the text in
    // either case.
    const std::string args = call.contains("args")
                                 ? call["args"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                 : "{}";
    // Keeps the view alive while the command runs, as the user may close the window meanwhile. The
    // reply callback gives this reference back, so the count balances when the handler replies
    // exactly once.
    g_object_ref(view);
    host->handler_(call["name"].get<std::string>(), args, [view, id](bool ok, std::string json) {
        // The page is touched on the main loop only.
        auto* reply = new std::tuple<WebKitWebView*, long long, bool, std::string>(view, id, ok, std::move(json));
        g_main_context_invoke(
            nullptr,
            [](gpointer data) -> gboolean {
                auto* r = static_cast<std::tuple<WebKitWebView*, long long, bool, std::string>*>(data);
                reply_to_page(std::get<0>(*r), std::get<1>(*r), std::get<2>(*r), std::get<3>(*r));
                // Released here on the loop, not in the replying thread, because this may be the
                // last reference and would then destroy the widget.
                g_object_unref(std::get<0>(*r));
                delete r;
                return G_SOURCE_REMOVE;
            },
            reply);
    });
}

}  // namespace

WindowHost* open_gtk(std::function<void(int)> on_exit_signal, WindowLog log) {
    g_log = log;
    // Returns false where no display can be opened, unlike gtk_init(), which would end the
    // process. Nothing has been created yet, so null is all the caller needs.
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    // Ownership passes to the caller along with the returned pointer.
    auto* host = new GtkHost();
    host->on_exit_signal_ = std::move(on_exit_signal);
    // Each source knows its signal, so the log can say which one came.
    for (int sig : {SIGINT, SIGTERM}) {
        // GLib runs this callback from the main loop and not inside the signal handler, so it may
        // take locks and allocate. The source is kept after each signal, so a repeated one is
        // reported too; the last argument frees the pair with the source.
        g_unix_signal_add_full(
            G_PRIORITY_DEFAULT, sig,
            [](gpointer data) -> gboolean {
                auto* s = static_cast<std::pair<GtkHost*, int>*>(data);
                if (s->first->on_exit_signal_) s->first->on_exit_signal_(s->second);
                return G_SOURCE_CONTINUE;
            },
            new std::pair<GtkHost*, int>(host, sig),
            [](gpointer data) { delete static_cast<std::pair<GtkHost*, int>*>(data); });
    }
    return host;
}

std::expected<void, std::string> create_gtk_main_window(WindowHost& host_base, const MainWindowSpec& spec,
                                                        BridgeHandler handler, std::function<void()> on_closed) {
    // Every host this module hands out is a GtkHost.
    auto* host = static_cast<GtkHost*>(&host_base);
    // Filled in before the view exists, because the message and close handlers read these members
    // as soon as events arrive.
    host->main_spec_ = spec;
    host->handler_ = std::move(handler);
    host->on_main_closed_ = std::move(on_closed);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Added at document start, so window.plivon is there before the page's own scripts run, and in
    // the top frame alone, so embedded frames do not get it.
    WebKitUserScript* script = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    // Connected before the name is registered, so that no message comes without a listener. The
    // name after the two colons must be the one registered below and the one the bridge script
    // posts to.
    g_signal_connect(content, "script-message-received::plivon", G_CALLBACK(on_script_message), host);
    webkit_user_content_manager_register_script_message_handler(content, "plivon");

    WebKitWebContext* context = nullptr;
    if (spec.webview_data_dir) {
        const std::string dir = spec.webview_data_dir->string();
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                                                         "base-cache-directory",
                                                                         (dir + "/cache").c_str(), nullptr);
        // The context holds its own reference to the data manager, so this one can be dropped.
        context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
    }
    // The content manager and the context can be set only while the view is constructed, hence
    // g_object_new() with properties.
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "web-context",
                                              context ? context : webkit_web_context_get_default(), nullptr));
    // The view keeps both objects from here on. The default context is not released, since no
    // reference to it was taken.
    g_object_unref(content);
    if (context) g_object_unref(context);
    host->main_view_ = WEBKIT_WEB_VIEW(view);
    // The webview's own process takes a few seconds to start and paint its
    // first page; until then the window says what it is waiting for instead
    // of showing an empty frame.
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), view);
    GtkWidget* starting = gtk_label_new("Starting…");
    gtk_widget_set_halign(starting, GTK_ALIGN_FILL);
    gtk_widget_set_valign(starting, GTK_ALIGN_FILL);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "label { background: #ffffff; color: #1d2430; font-size: 16px; }", -1,
                                    nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(starting), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), starting);
    // Gone once the first page has painted (WebKit shows a committed page as
    // soon as it has drawn it).
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer label) {
                         // The finished event also follows a failed load, so the label does not
                         // cover the view for good. Later loads hide it again, which changes
                         // nothing.
                         if (event == WEBKIT_LOAD_FINISHED) gtk_widget_hide(GTK_WIDGET(label));
                     }),
                     starting);
    // The label "main" is what closed(), the file dialogs and the close question look for.
    GtkWindow* window = host->make_window("main", "Plivon", 1280, 800, 768, 600, overlay);
    g_signal_connect(window, "delete-event", G_CALLBACK(GtkHost::on_main_delete), host);
    if (spec.front_end) {
        gchar* uri = g_filename_to_uri(spec.front_end->c_str(), nullptr, nullptr);
        if (uri) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
        g_free(uri);
    } else {
        // Loaded as a page of the local server, so its script may call.
        webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), builtin_page(spec.local_origin).c_str(),
                                  (spec.local_origin + "/").c_str());
    }
    gtk_widget_show_all(GTK_WIDGET(window));
    // Keys go to the page from the start.
    gtk_widget_grab_focus(view);
    log_line(0, "Main window open");
    return {};
}

}  // namespace plivon::platform

// C linkage keeps the name as written, so that dlsym() can find it, and default visibility exports
// it even when the module hides its other symbols.
extern "C" __attribute__((visibility("default"))) const plivon::platform::WindowModuleApi* plivon_window_module() {
    // The table is static because the loader keeps the pointer for as long as the process runs.
    static const plivon::platform::WindowModuleApi api{plivon::platform::kWindowModuleVersion,
                                                       plivon::platform::open_gtk,
                                                       plivon::platform::create_gtk_main_window};
    return &api;
}
// NOLINTEND(misc-include-cleaner)
