// The window shell on Linux: GTK 3 and WebKitGTK 4.1.
//
// Ownership of GLib objects is stated where each is taken. Everything here
// runs on the main thread except the `done` callbacks of page calls, which
// only serialise the answer and post it back with g_idle_add.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <openssl/rand.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "gl_renderer.h"
#include "gpu_policy.h"
#include "platform_paths.h"
#include "shell.h"

// Last: Xlib's macros (Status, None, Bool) would break the headers above.
#include <gdk/gdkx.h>

namespace telmir {

namespace {

constexpr const char* kScheme = "telmir";
constexpr const char* kHost = "app";
constexpr const char* kRootURI = "telmir://app/";
constexpr const char* kHandlerName = "telmir";

// Scripts only from the page's own origin; the one outside resource is the
// web-font stylesheet the page imports, and the font files it names.
constexpr const char* kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' https://fonts.googleapis.com; "
    "font-src 'self' https://fonts.gstatic.com; img-src 'self' data:; connect-src 'none'; "
    "frame-src 'none'; worker-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

// Published at document start in the top frame of our own origin only. The
// key never leaves this closure, so a message without it did not come from
// here; JSON.* are captured before any page script can replace them.
constexpr std::string_view kBindingScript = R"JS((() => {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.telmir;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const key = @KEY@;
  const parse = JSON.parse, stringify = JSON.stringify;
  const text = (e) => String(e && typeof e === 'object' && 'message' in e ? e.message : e);
  const call = (name, args) => {
    let message;
    try { message = stringify({ key, name, args }); } catch (e) { return Promise.reject(text(e)); }
    return post(message).then((reply) => {
      const answer = parse(reply);
      if (answer.ok) return answer.result;
      throw answer.error;
    }, (e) => { throw text(e); });
  };
  const app = {};
  for (const name of @OPERATIONS@) app[name] = (...args) => call(name, args);
  const publish = (name, value) => Object.defineProperty(window, name, { value: Object.freeze(value), enumerable: true });
  publish('App', app);
  publish('Shell', { openURL: (...args) => call('Shell.openURL', args) });
  // WebKit can fire several focus events for one activation of the window;
  // the shell sends exactly one of its own per activation instead.
  window.addEventListener('focus', (e) => { if (e.target === window && e.isTrusted) e.stopImmediatePropagation(); }, true);
})();)JS";

constexpr const char* kFocusScript = "window.dispatchEvent(new FocusEvent('focus'));";

// Whether the window is in front of the user: the active window, shown, not
// minimised and not covered. The page rests its endless effects otherwise.
constexpr const char* kFrontScript =
    "window.dispatchEvent(new CustomEvent('window-front', { detail: %s }));";

std::string replaceAll(std::string text, std::string_view from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string randomKey() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        // OpenSSL's generator failing is fatal elsewhere too; never fall back
        // to a guessable key.
        std::fprintf(stderr, "Error: no random source\n");
        std::fflush(stderr);
        _exit(0);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char b : bytes) {
        key += kHex[b >> 4];
        key += kHex[b & 15];
    }
    return key;
}

// GUri owned for the scope.
struct UriRef {
    GUri* uri = nullptr;
    explicit UriRef(const char* text) {
        if (text != nullptr) uri = g_uri_parse(text, G_URI_FLAGS_NONE, nullptr);
    }
    ~UriRef() {
        if (uri != nullptr) g_uri_unref(uri);
    }
    UriRef(const UriRef&) = delete;
    UriRef& operator=(const UriRef&) = delete;
    explicit operator bool() const { return uri != nullptr; }
};

bool schemeIs(const UriRef& u, const char* scheme) {
    return u && g_ascii_strcasecmp(g_uri_get_scheme(u.uri), scheme) == 0;
}

bool isOwnOrigin(const char* text) {
    UriRef u(text);
    const char* host = u ? g_uri_get_host(u.uri) : nullptr;
    return schemeIs(u, kScheme) && host != nullptr && g_ascii_strcasecmp(host, kHost) == 0 &&
           g_uri_get_port(u.uri) == -1 && g_uri_get_userinfo(u.uri) == nullptr;
}

bool isWebAddress(const char* text) {
    UriRef u(text);
    const char* host = u ? g_uri_get_host(u.uri) : nullptr;
    return (schemeIs(u, "http") || schemeIs(u, "https")) && host != nullptr && *host != '\0';
}

std::string answerJson(const CallOutcome& outcome) {
    Json answer = outcome.ok ? Json{{"ok", true}, {"result", outcome.result}}
                             : Json{{"ok", false}, {"error", outcome.error}};
    // Texts from the site may hold broken UTF-8; never throw over them.
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One unanswered page call. Created and released on the main thread (the
// release is posted there whichever thread drops the last reference).
struct PendingCall {
    GWeakRef view;                    // the web view, or null once it is gone
    WebKitScriptMessageReply* reply;  // owned reference
    JSCContext* jsc;  // owned reference: the message's context, the answer is made in it
    bool answered = false;
};

void releasePendingOnMain(PendingCall* p) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<PendingCall*>(data);
            g_weak_ref_clear(&p->view);
            webkit_script_message_reply_unref(p->reply);
            g_object_unref(p->jsc);
            delete p;
            return G_SOURCE_REMOVE;
        },
        p, nullptr);
}

std::shared_ptr<PendingCall> makePending(WebKitWebView* view, JSCValue* message,
                                         WebKitScriptMessageReply* reply) {
    auto* p = new PendingCall{{},
                              webkit_script_message_reply_ref(reply),
                              JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    g_weak_ref_init(&p->view, view);
    return std::shared_ptr<PendingCall>(p, releasePendingOnMain);
}

// Main thread: hands the answer to the page unless the view is gone.
void answerOnMain(const std::shared_ptr<PendingCall>& pending, const std::string& json) {
    if (pending->answered) return;
    pending->answered = true;
    auto* view =
        static_cast<WebKitWebView*>(g_weak_ref_get(&pending->view));  // new reference or null
    if (view == nullptr) return;
    JSCValue* value = jsc_value_new_string(pending->jsc, json.c_str());  // owned
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    g_object_unref(view);
}

// Any thread: posts the answer to the main thread.
void answerFromAnyThread(std::shared_ptr<PendingCall> pending, std::string json) {
    struct Job {
        std::shared_ptr<PendingCall> pending;
        std::string json;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            answerOnMain(job->pending, job->json);
            return G_SOURCE_REMOVE;
        },
        new Job{std::move(pending), std::move(json)},
        [](gpointer data) { delete static_cast<Job*>(data); });
}

const Json* member(const Json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

CallOutcome failure(std::string text) {
    CallOutcome o;
    o.error = std::move(text);
    return o;
}

}  // namespace

struct Shell::Impl {
    ShellConfig config;
    std::string key = randomKey();

    GtkWidget* window = nullptr;          // toplevel: owned by GTK until destroyed; we destroy it
    WebKitWebView* view = nullptr;        // child of window; valid while windowAlive
    WebKitWebContext* context = nullptr;  // owned reference
    WebKitUserContentManager* content = nullptr;  // owned reference
    GMainLoop* loop = nullptr;                    // owned reference

    // The setting's choice; without one the window starts without the
    // compositor and takes the engine's default once the GL renderer is
    // known to be hardware.
    std::optional<GpuPolicy> gpu;
    WebKitHardwareAccelerationPolicy engineDefault = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;

    bool windowAlive = false;
    bool firstLoadFinished = false;
    // What the window manager says of the window, and what the page was last
    // told of it.
    bool mapped = false;
    bool minimised = false;
    bool obscured = false;
    std::optional<bool> toldFront;
    std::optional<std::string> fatal;  // set when the web view fails before its first load

    ~Impl() {
        if (windowAlive) gtk_widget_destroy(window);
        if (content != nullptr) g_object_unref(content);
        if (context != nullptr) g_object_unref(context);
        if (loop != nullptr) g_main_loop_unref(loop);
    }

    void failRun(std::string text) {
        if (!fatal) fatal = std::move(text);
        g_main_loop_quit(loop);
    }

    // ---- serving the page ----

    const FrontendAsset* findAsset(std::string_view path) const {
        if (path.empty() || path == "/") path = "/index.html";
        if (path.front() == '/') path.remove_prefix(1);
        for (const FrontendAsset& a : config.assets) {
            if (path == a.path) return &a;
        }
        return nullptr;
    }

    static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);  // borrowed
        const FrontendAsset* asset = nullptr;
        if (isOwnOrigin(uri)) {
            UriRef u(uri);
            asset = self->findAsset(g_uri_get_path(u.uri));
        }
        if (asset == nullptr) {
            GError* error =
                g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri);  // owned
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        // The data is static, so the stream needs no destroy function.
        GInputStream* stream = g_memory_input_stream_new_from_data(
            asset->data, static_cast<gssize>(asset->size), nullptr);  // owned
        WebKitURISchemeResponse* response =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));  // owned
        webkit_uri_scheme_response_set_status(response, 200, "OK");
        webkit_uri_scheme_response_set_content_type(response, asset->mimeType);
        SoupMessageHeaders* headers =
            soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);  // handed over below
        // These headers replace the response's own, so the type goes in too.
        soup_message_headers_append(headers, "Content-Type", asset->mimeType);
        soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(response,
                                                    headers);  // takes ownership of headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
    }

    // ---- the binding ----

    static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->windowAlive) return FALSE;
        auto pending = makePending(self->view, value, reply);
        auto refuse = [&] { answerOnMain(pending, answerJson(failure("call refused"))); };

        // The user script lives only in our top frame; the key proves a
        // message came from it, the address that the frame is still ours.
        if (!isOwnOrigin(webkit_web_view_get_uri(self->view)) || !jsc_value_is_string(value)) {
            refuse();
            return TRUE;
        }
        char* raw = jsc_value_to_string(value);  // owned
        Json message = Json::parse(raw, nullptr, /*allow_exceptions=*/false);
        g_free(raw);
        const Json* key = member(message, "key");
        const Json* name = member(message, "name");
        const Json* args = member(message, "args");
        if (key == nullptr || !key->is_string() || key->get<std::string>() != self->key ||
            name == nullptr || !name->is_string() || args == nullptr || !args->is_array()) {
            refuse();
            return TRUE;
        }

        std::string op = name->get<std::string>();
        if (nestedDeeperThan(*args, kMaxArgsDepth)) {
            answerFromAnyThread(std::move(pending),
                                answerJson(CallOutcome{
                                    false, nullptr, "bad request: arguments nested too deeply"}));
            return TRUE;
        }
        if (op == "Shell.openURL") {
            self->openURL(*args, pending);
            return TRUE;
        }
        // Moved, not copied: a copy recurses once per level.
        self->config.call(std::move(op), std::move(message["args"]),
                          [pending](CallOutcome outcome) mutable {
                              answerFromAnyThread(std::move(pending), answerJson(outcome));
                          });
        return TRUE;
    }

    // ---- open in browser ----

    struct LaunchJob {
        std::shared_ptr<PendingCall> pending;  // null for links the user clicked
    };

    void launchBrowser(const std::string& url, std::shared_ptr<PendingCall> pending) {
        GdkAppLaunchContext* launch =
            gdk_display_get_app_launch_context(gtk_widget_get_display(window));  // owned
        g_app_info_launch_default_for_uri_async(
            url.c_str(), G_APP_LAUNCH_CONTEXT(launch), nullptr,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* job = static_cast<LaunchJob*>(data);
                GError* error = nullptr;  // owned when set
                CallOutcome outcome;
                if (g_app_info_launch_default_for_uri_finish(result, &error)) {
                    outcome.ok = true;
                } else {
                    outcome = failure(std::string("open in browser: ") +
                                      (error ? error->message : "failed"));
                    g_clear_error(&error);
                }
                if (job->pending) answerOnMain(job->pending, answerJson(outcome));
                delete job;
            },
            new LaunchJob{std::move(pending)});
        g_object_unref(launch);
    }

    void openURL(const Json& args, const std::shared_ptr<PendingCall>& pending) {
        const std::string prefix = "Shell.openURL: ";
        if (args.size() != 1) {
            answerOnMain(pending, answerJson(failure(prefix + "expected 1 argument, got " +
                                                     std::to_string(args.size()))));
        } else if (!args[0].is_string()) {
            answerOnMain(pending, answerJson(failure(prefix + "argument 1 must be a string")));
        } else if (std::string url = args[0].get<std::string>(); !isWebAddress(url.c_str())) {
            answerOnMain(
                pending,
                answerJson(failure(prefix + "only http and https addresses can be opened")));
        } else {
            launchBrowser(url, pending);
        }
    }

    // ---- lock-down ----

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // Nothing of ours is a download.
            if (webkit_response_policy_decision_is_mime_type_supported(
                    WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));  // borrowed
        const char* uri =
            webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));  // borrowed
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && isOwnOrigin(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Everything else stays out of the window; a web link the user
        // clicked goes to the system browser instead.
        if (webkit_navigation_action_is_user_gesture(action) &&
            webkit_navigation_action_get_navigation_type(action) ==
                WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            isWebAddress(uri)) {
            self->launchBrowser(uri, nullptr);
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    static gboolean onPermissionRequest(WebKitWebView*, WebKitPermissionRequest* request,
                                        gpointer) {
        webkit_permission_request_deny(request);
        return TRUE;
    }

    // ---- window and page life ----

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (event != WEBKIT_LOAD_FINISHED || self->firstLoadFinished || self->fatal) return;
        self->firstLoadFinished = true;
        gtk_widget_show_all(self->window);
        gtk_window_present(GTK_WINDOW(self->window));
    }

    bool inFront() const {
        return windowAlive && mapped && !minimised && !obscured &&
               gtk_window_is_active(GTK_WINDOW(window));
    }

    // Tells the page when the window comes to the front or leaves it; a
    // fresh page is always told (a reload after the web process ended too).
    void tellFront(bool always = false) {
        if (!windowAlive || !firstLoadFinished) return;
        bool front = inFront();
        if (!always && toldFront == front) return;
        toldFront = front;
        char script[128];
        std::snprintf(script, sizeof script, kFrontScript, front ? "true" : "false");
        webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    }

    static void onLoadFinishedTellFront(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(data)->tellFront(true);
    }

    static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->minimised = (event->new_window_state &
                           (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN)) != 0;
        self->tellFront();
        return FALSE;
    }

    static gboolean onVisibility(GtkWidget*, GdkEventVisibility* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->obscured = event->state == GDK_VISIBILITY_FULLY_OBSCURED;
        self->tellFront();
        return FALSE;
    }

    static gboolean onMapChanged(GtkWidget*, GdkEvent* event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // A window on another workspace is unmapped by the window manager.
        self->mapped = event->type == GDK_MAP;
        if (self->mapped) self->obscured = false;
        self->tellFront();
        return FALSE;
    }

    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                 gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->firstLoadFinished) {
            self->failRun(std::string("load ") + (uri ? uri : "page") + ": " +
                          (error ? error->message : "failed"));
        }
        return FALSE;
    }

    static void onWebProcessTerminated(WebKitWebView* view,
                                       WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->firstLoadFinished) {
            self->failRun(reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                              ? "web view: out of memory"
                              : "web view: the web process ended");
            return;
        }
        // The backend keeps its state; a fresh page reads it again.
        webkit_web_view_reload(view);
    }

    static void onActiveChanged(GObject*, GParamSpec*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->tellFront();
        if (!self->windowAlive || !gtk_window_is_active(GTK_WINDOW(self->window))) return;
        gtk_widget_grab_focus(GTK_WIDGET(self->view));
        if (self->firstLoadFinished) {
            webkit_web_view_evaluate_javascript(self->view, kFocusScript, -1, nullptr, nullptr,
                                                nullptr, nullptr, nullptr);
        }
    }

    static void onDestroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->windowAlive = false;
        self->view = nullptr;
        g_main_loop_quit(self->loop);
    }

    // ---- construction ----

    WebKitWebsiteDataManager* newDataManager() {
        // Cache and storage in a folder named after the executable; an
        // unknown data folder leaves the profile in memory.
        auto base = userDataDir();
        if (!base) return webkit_website_data_manager_new_ephemeral();
        std::string name = executablePath().filename().string();
        if (name.empty()) name = "telmir";
        std::filesystem::path dir = *base / name;
        return webkit_website_data_manager_new("base-data-directory", dir.c_str(),
                                               "base-cache-directory", (dir / "cache").c_str(),
                                               nullptr);
    }

    Result<void> build() {
        loop = g_main_loop_new(nullptr, FALSE);

        WebKitWebsiteDataManager* data = newDataManager();  // owned until handed to the context
        if (const char* offline = std::getenv("TELMIR_WEB_OFFLINE");
            offline != nullptr && *offline == '1') {
            // Tests and benchmarks: the web view reaches nothing outside the
            // machine (its only outside load is the web font).
            WebKitNetworkProxySettings* proxy =
                webkit_network_proxy_settings_new("http://127.0.0.1:9", nullptr);  // owned
            webkit_website_data_manager_set_network_proxy_settings(
                data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
            webkit_network_proxy_settings_free(proxy);
        }
        context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        WebKitSecurityManager* security =
            webkit_web_context_get_security_manager(context);  // borrowed
        webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
        webkit_web_context_register_uri_scheme(context, kScheme, onSchemeRequest, this, nullptr);

        content = webkit_user_content_manager_new();
        g_signal_connect(content, "script-message-with-reply-received::telmir",
                         G_CALLBACK(onScriptMessage), this);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(
                content, kHandlerName, nullptr)) {
            return telmir::fail("web view: cannot register the page binding");
        }
        Json names = Json::array();
        for (const auto& op : config.operations) names.push_back(op);
        std::string source = replaceAll(std::string(kBindingScript), "@KEY@", Json(key).dump());
        source = replaceAll(std::move(source), "@OPERATIONS@", names.dump());
        const char* allow[] = {"telmir://app/*", nullptr};
        WebKitUserScript* script = webkit_user_script_new(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);  // owned
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);

        WebKitSettings* settings = webkit_settings_new();  // owned until handed to the view
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        webkit_settings_set_enable_caret_browsing(settings, FALSE);
        webkit_settings_set_enable_webgl(settings, FALSE);
        webkit_settings_set_enable_webaudio(settings, FALSE);
        webkit_settings_set_enable_media(settings, FALSE);
        webkit_settings_set_default_charset(settings, "utf-8");
        // Under a software GL renderer, painting without the compositor costs
        // far less CPU for the page's endless effects, and less memory; a
        // real GPU composites them almost for free (gpu_policy.h).
        engineDefault = webkit_settings_get_hardware_acceleration_policy(settings);
        if (gpu != GpuPolicy::EngineDefault) {
            webkit_settings_set_hardware_acceleration_policy(
                settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }
        const char* console = std::getenv("TELMIR_WEB_CONSOLE");
        if (console != nullptr && *console == '1') {
            // WebKit prints console messages on standard output; this client
            // writes nothing there, so send it to standard error.
            webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
            dup2(STDERR_FILENO, STDOUT_FILENO);
        }

        // The view is floating until the window takes it.
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings,
                                            nullptr));
        g_object_unref(settings);
        const auto& w = config.window;
        GdkRGBA background{w.red / 255.0, w.green / 255.0, w.blue / 255.0, w.alpha / 255.0};
        webkit_web_view_set_background_color(view, &background);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        windowAlive = true;
        gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
        // The icon of the installed theme (data/telmir.svg and its sizes);
        // without it the window manager shows its default.
        gtk_window_set_icon_name(GTK_WINDOW(window), "telmir");
        gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
        GdkGeometry hints{};
        hints.min_width = w.minWidth;
        hints.min_height = w.minHeight;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
        gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
        char css[96];
        std::snprintf(css, sizeof css, "window { background-color: rgba(%d,%d,%d,%.3f); }", w.red,
                      w.green, w.blue, w.alpha / 255.0);
        GtkCssProvider* provider = gtk_css_provider_new();  // owned
        gtk_css_provider_load_from_data(provider, css, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(window),
                                       GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(provider);
        gtk_container_add(GTK_CONTAINER(window),
                          GTK_WIDGET(view));  // window sinks the floating view

        g_signal_connect(window, "destroy", G_CALLBACK(onDestroy), this);
        g_signal_connect(window, "notify::is-active", G_CALLBACK(onActiveChanged), this);
        gtk_widget_add_events(window, GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK);
        g_signal_connect(window, "window-state-event", G_CALLBACK(onWindowState), this);
        g_signal_connect(window, "visibility-notify-event", G_CALLBACK(onVisibility), this);
        g_signal_connect(window, "map-event", G_CALLBACK(onMapChanged), this);
        g_signal_connect(window, "unmap-event", G_CALLBACK(onMapChanged), this);
        g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
        g_signal_connect(
            view, "context-menu",
            G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                           gpointer) -> gboolean { return TRUE; }),
            nullptr);
        g_signal_connect(view, "create",
                         G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*,
                                        gpointer) -> GtkWidget* { return nullptr; }),
                         nullptr);
        g_signal_connect(view, "permission-request", G_CALLBACK(onPermissionRequest), nullptr);
        g_signal_connect(view, "load-changed", G_CALLBACK(onLoadChanged), this);
        g_signal_connect_after(view, "load-changed", G_CALLBACK(onLoadFinishedTellFront), this);
        g_signal_connect(view, "load-failed", G_CALLBACK(onLoadFailed), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);

        gtk_widget_realize(window);
        webkit_web_view_load_uri(view, kRootURI);
        return {};
    }
};

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Shell::~Shell() = default;

namespace {

// Carries the GL renderer's name from the probing thread to the main loop,
// and the web view's settings, as long as they live, the other way.
struct RendererProbe {
    std::string renderer;  // written by the probe before it posts apply
    GWeakRef settings;     // main thread only
    WebKitHardwareAccelerationPolicy engineDefault = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;

    RendererProbe() { g_weak_ref_init(&settings, nullptr); }
    ~RendererProbe() { g_weak_ref_clear(&settings); }
    RendererProbe(const RendererProbe&) = delete;
    RendererProbe& operator=(const RendererProbe&) = delete;

    static gboolean apply(gpointer data) {
        std::unique_ptr<std::shared_ptr<RendererProbe>> held(
            static_cast<std::shared_ptr<RendererProbe>*>(data));
        RendererProbe& self = **held;
        if (gpuPolicyForRenderer(self.renderer) != GpuPolicy::EngineDefault) return G_SOURCE_REMOVE;
        auto* settings = static_cast<WebKitSettings*>(g_weak_ref_get(&self.settings));  // owned
        if (settings != nullptr) {
            webkit_settings_set_hardware_acceleration_policy(settings, self.engineDefault);
            g_object_unref(settings);
        }
        return G_SOURCE_REMOVE;
    }
};

}  // namespace

void Shell::prepareProcess() {
    // The page's script is small and mostly waits; the script engine's JIT
    // tiers would add about 8 MiB of compiler code and buffers to the web
    // process (which inherits this setting) for no gain it could show. A
    // value the user set stays.
    g_setenv("JSC_useJIT", "false", FALSE);
}

Result<std::unique_ptr<Shell>> Shell::create(ShellConfig config) {
    // No command line is read: GTK gets none either.
    // The window class matches the menu entry's StartupWMClass, whatever
    // the executable is called.
    g_set_prgname("telmir");
    // Unless the setting decides, the GL renderer is read beside the start-up
    // (it takes about 100 ms under software GL, which the window does not
    // wait for) and its policy applied to the running web view. Detached: a
    // driver that hangs costs the GPU, never the window.
    std::optional<GpuPolicy> gpu = gpuPolicyFromSetting(std::getenv("TELMIR_GPU"));
    auto probe = std::make_shared<RendererProbe>();
    if (!gpu) {
        std::thread([probe] {
            probe->renderer = glRendererName();
            g_idle_add(RendererProbe::apply, new std::shared_ptr<RendererProbe>(probe));
        }).detach();
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') return fail("cannot open display");
        return fail(std::string("cannot open display: ") + display);
    }
    auto impl = std::make_unique<Impl>();
    impl->config = std::move(config);
    impl->gpu = gpu;
    if (auto built = impl->build(); !built) return std::unexpected(built.error());
    g_weak_ref_set(&probe->settings, webkit_web_view_get_settings(impl->view));
    probe->engineDefault = impl->engineDefault;
    return std::unique_ptr<Shell>(new Shell(std::move(impl)));
}

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The first stop signal ends the main loop, so that the window's own shutdown
// runs; from then on the signals have their default effect, and a second one
// ends the process at once.
gboolean onStopSignal(gpointer loop) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : kStopSignals) ::sigaction(sig, &dfl, nullptr);
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

}  // namespace

Result<void> Shell::run() {
    Impl& s = *impl_;
    std::vector<guint> signalSources;
    for (int sig : kStopSignals)
        signalSources.push_back(g_unix_signal_add(sig, onStopSignal, s.loop));
    if (s.config.onStartup) s.config.onStartup(this);
    if (s.windowAlive && !s.fatal) g_main_loop_run(s.loop);
    for (guint id : signalSources) {
        if (GSource* source = g_main_context_find_source_by_id(nullptr, id))
            g_source_destroy(source);
    }
    if (s.fatal) return fail(*s.fatal);
    if (s.windowAlive) {
        gtk_widget_destroy(s.window);  // ends with onDestroy
    }
    // Answers still queued for the page are dropped with the view.
    if (s.config.onShutdown) s.config.onShutdown(this);
    return {};
}

void Shell::evaluateForTesting(const std::string& body,
                               std::function<void(Result<std::string>)> done) {
    if (!impl_->windowAlive) {
        done(fail("the window is closed"));
        return;
    }
    using Done = std::function<void(Result<std::string>)>;
    webkit_web_view_call_async_javascript_function(
        impl_->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Done> done(static_cast<Done*>(data));
            GError* error = nullptr;  // owned when set
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result,
                &error);  // owned
            if (value == nullptr) {
                std::string text = error ? error->message : "failed";
                g_clear_error(&error);
                (*done)(fail(text));
                return;
            }
            if (!jsc_value_is_string(value)) {
                g_object_unref(value);
                (*done)(fail("the script's result is not a string"));
                return;
            }
            char* text = jsc_value_to_string(value);  // owned
            std::string copy = text;
            g_free(text);
            g_object_unref(value);
            (*done)(copy);
        },
        new Done(std::move(done)));
}

bool Shell::firstLoadFinishedForTesting() const {
    return impl_->firstLoadFinished;
}

void Shell::presentFromAnyThread() {
    g_idle_add(
        +[](gpointer data) -> gboolean {
            auto* impl = static_cast<Impl*>(data);
            if (impl->windowAlive) gtk_window_present(GTK_WINDOW(impl->window));
            return G_SOURCE_REMOVE;
        },
        impl_.get());
}

std::string Shell::parentHandle() const {
    if (!impl_->windowAlive) return {};
    GdkWindow* w = gtk_widget_get_window(impl_->window);  // borrowed; realized in build()
    // A Wayland window has no name another program could use without an
    // exported handle, which a keyring's prompter does not take.
    if (w == nullptr || !GDK_IS_X11_WINDOW(w)) return {};
    return std::to_string(gdk_x11_window_get_xid(w));
}

void Shell::closeForTesting() {
    if (impl_->windowAlive) gtk_window_close(GTK_WINDOW(impl_->window));
}

}  // namespace telmir
