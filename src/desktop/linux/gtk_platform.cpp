#include "desktop/linux/gtk_platform.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <dlfcn.h>

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <optional>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include "core/format.hpp"
#include "core/json.hpp"

namespace orb::desktop {

namespace {

// Defines the promise plumbing the bound functions use: each call posts
// {id, name, args} to the program, which settles the promise by id.
const char* const kBridgeScript = R"JS(
(function () {
  if (window.__orbBridge) return;
  var seq = 0, pending = {};
  var post = window.webkit.messageHandlers.orb;
  Object.defineProperty(window, "__orbBridge", { value: Object.freeze({
    call: function (name, args) {
      return new Promise(function (resolve, reject) {
        var id = ++seq;
        pending[id] = { resolve: resolve, reject: reject };
        post.postMessage(JSON.stringify({ id: id, name: name, args: args }));
      });
    },
    settle: function (id, ok, value) {
      var p = pending[id];
      if (!p) return;
      delete pending[id];
      if (ok) p.resolve(value); else p.reject(value);
    }
  }) });
})();
)JS";

constexpr int kTrayIconSize = 22;

// The page's origin. Nothing is ever fetched from it (the page is set from
// memory and its content policy forbids loads); it only gives the page an
// origin of its own so its local storage (the theme choice) works, which a
// blank document's opaque origin does not allow.
const char* const kPageBase = "orbelund-app://page/";

// Memory. The view shows one small page held in memory, so a browser's
// defaults only cost. The page is drawn without hardware acceleration: its
// GL compositing buffers were half of the web process (about 95 MB of
// PSS, most of it anonymous) for a page that needs no compositing. No
// resource cache (nothing is ever fetched). The memory-pressure handler of
// the web and network processes releases what they keep (JavaScript heap,
// font, glyph and decoded-image caches) once they pass a couple of tens of
// megabytes rather than a share of the machine's memory. The web process's
// fixed part (its libraries' relocated data, about 18 MB) already puts it
// past the strict line, so it lets go of everything releasable at every
// poll: about 3 MB less than keeping its caches, for no CPU time one can
// measure (the page is small and rarely changes; what it needs again is
// rebuilt on the next paint). (The web process still opens an EGL display,
// which maps the GL driver and LLVM; it cannot start without one. The
// program does not: see prepareProcess.)
constexpr unsigned kWebMemoryLimitMb = 40;
constexpr double kConservativeThreshold = 0.25;  // of the limit: release caches
constexpr double kStrictThreshold = 0.5;         // of the limit: release everything releasable
constexpr double kPressurePollSeconds = 10;

WebKitMemoryPressureSettings* pressureSettings() {
  WebKitMemoryPressureSettings* m = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(m, kWebMemoryLimitMb);
  webkit_memory_pressure_settings_set_conservative_threshold(m, kConservativeThreshold);
  webkit_memory_pressure_settings_set_strict_threshold(m, kStrictThreshold);
  webkit_memory_pressure_settings_set_poll_interval(m, kPressurePollSeconds);
  return m;
}


}  // namespace

struct GtkPlatform::Impl {
  GtkWidget* window = nullptr;
  GtkWidget* box = nullptr;
  GtkWidget* menubar = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  WebKitWebContext* context = nullptr;
  GtkAccelGroup* accel = nullptr;
  std::map<std::string, BoundFunction> bindings;
  bool expectingLoad = false;
  int loaded = 0;

  // tray
  AppIndicator* indicator = nullptr;
  GtkWidget* trayMenu = nullptr;
  gulong deleteHandler = 0;
  guint sigInt = 0, sigTerm = 0;
  std::function<void()> desktopQuit;
  std::string iconPath;

  void quit() {
    if (desktopQuit) desktopQuit();
  }

  void settle(std::int64_t id, bool ok, const std::string& valueJson) {
    std::string js = orb::format("window.__orbBridge && window.__orbBridge.settle(%d, %t, %s)", id, ok, valueJson);
    webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  void onMessage(const std::string& text) {
    auto v = orb::json::parse(text);
    if (!v.ok() || !v->is_object()) return;
    const auto& o = v->as_object();
    auto* id = o.if_contains("id");
    auto* name = o.if_contains("name");
    auto* args = o.if_contains("args");
    if (!id || !id->is_int64() || !name || !name->is_string()) return;
    auto it = bindings.find(std::string(name->as_string()));
    if (it == bindings.end()) {
      settle(id->as_int64(), false, orb::json::encode(std::string("unknown function")));
      return;
    }
    std::string argsJson = "[]";
    if (args && args->is_array()) {
      argsJson.clear();
      orb::json::Writer w(argsJson);
      w.value(*args);
    }
    auto r = it->second(argsJson);
    if (r.ok()) settle(id->as_int64(), true, r->empty() ? "null" : *r);
    else settle(id->as_int64(), false, orb::json::encode(r.error().message()));
  }

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* res, gpointer self) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    JSCValue* value = webkit_javascript_result_get_js_value(res);
#pragma GCC diagnostic pop
    if (!jsc_value_is_string(value)) return;
    char* s = jsc_value_to_string(value);
    std::string text(s ? s : "");
    g_free(s);
    static_cast<Impl*>(self)->onMessage(text);
  }

  // The page is the only document this view ever shows: every navigation
  // except the load the program asked for, and every new window, is refused,
  // so no foreign content can reach the bound functions.
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self) {
    auto* d = static_cast<Impl*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      if (d->expectingLoad) {
        d->expectingLoad = false;
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
    if (ev == WEBKIT_LOAD_FINISHED) static_cast<Impl*>(self)->loaded++;
  }

  static gboolean onDelete(GtkWidget* w, GdkEvent*, gpointer) {
    gtk_widget_hide(w);
    return TRUE;  // never closed, only hidden
  }

  static void onQuitItem(GtkMenuItem*, gpointer self) { static_cast<Impl*>(self)->quit(); }
  static void onOpenItem(GtkMenuItem*, gpointer self) { static_cast<Impl*>(self)->open(); }
  static gboolean onSignal(gpointer self) {
    static_cast<Impl*>(self)->quit();
    return G_SOURCE_CONTINUE;
  }

  void open() {
    if (!window) return;
    gtk_widget_show(window);
    gtk_window_present_with_time(GTK_WINDOW(window), GDK_CURRENT_TIME);
  }
};

GtkPlatform::GtkPlatform() : d_(std::make_unique<Impl>()) {}
GtkPlatform::~GtkPlatform() = default;

void GtkPlatform::prepareProcess() {
  static std::once_flag once;
  std::call_once(once, [] {
    // GDK looks for GLX when it opens the display, only to pick visuals for
    // GL drawing, which nothing in this window does. Unless the user chose
    // otherwise.
    ::setenv("GDK_GL", "disable", 0);
    // The page's scripts are a few hundred lines run on clicks and status
    // pushes; the interpreter runs them as fast as anyone can see, and the
    // web process keeps no compiled code (about 6 MB with a session).
    // Read by JavaScriptCore in this process and the web process.
    ::setenv("JSC_useJIT", "0", 0);

    // The UI side of the view opens an EGL display while the web context is
    // made, although the page is drawn without hardware acceleration and
    // reaches this process as plain images. With Mesa that loads the GL
    // driver and LLVM, about 20 MB of this process's memory for nothing.
    // GLVND reads its vendor list once, at the first EGL call: make that
    // call now, with an empty list, and put the environment back as it was,
    // so the web process (which needs its EGL display) gets the driver.
    const char* const kVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
    const char* was = std::getenv(kVendors);
    std::optional<std::string> previous = was ? std::optional<std::string>(was) : std::nullopt;
    ::setenv(kVendors, "/dev/null", 1);
    if (void* egl = ::dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD)) {
      using QueryString = const char* (*)(void*, int);
      constexpr int kEglExtensions = 0x3055;
      auto query = reinterpret_cast<QueryString>(::dlsym(egl, "eglQueryString"));
      if (query) (void)query(nullptr, kEglExtensions);
      ::dlclose(egl);
    }
    if (previous) ::setenv(kVendors, previous->c_str(), 1);
    else ::unsetenv(kVendors);
  });
}

Error GtkPlatform::createWindow() {
  prepareProcess();
  if (!gtk_init_check(nullptr, nullptr)) return make_error("cannot open a display");
  d_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!d_->window) return make_error("cannot create a window");
  g_object_ref_sink(d_->window);
  d_->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(d_->window), d_->box);

  d_->ucm = webkit_user_content_manager_new();
  g_signal_connect(d_->ucm, "script-message-received::orb", G_CALLBACK(Impl::onScriptMessage), d_.get());
  if (!webkit_user_content_manager_register_script_message_handler(d_->ucm, "orb")) {
    return make_error("cannot register the page's message handler");
  }
  WebKitUserScript* bridge =
      webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(d_->ucm, bridge);
  webkit_user_script_unref(bridge);

  // The network process reads its settings when it starts, which is with
  // the first view; the web process's come with the context.
  WebKitMemoryPressureSettings* pressure = pressureSettings();
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  d_->context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(d_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  d_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", d_->ucm, "web-context",
                                          d_->context, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(d_->view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(d_->view, "decide-policy", G_CALLBACK(Impl::onDecidePolicy), d_.get());
  g_signal_connect(d_->view, "create", G_CALLBACK(Impl::onCreate), d_.get());
  g_signal_connect(d_->view, "load-changed", G_CALLBACK(Impl::onLoadChanged), d_.get());
  // Files dropped on the window do nothing.
  gtk_drag_dest_unset(GTK_WIDGET(d_->view));
  gtk_box_pack_end(GTK_BOX(d_->box), GTK_WIDGET(d_->view), TRUE, TRUE, 0);
  gtk_widget_show_all(d_->window);
  if (!gtk_widget_get_window(d_->window)) return make_error("no native window");
  return {};
}

void GtkPlatform::setTitle(const std::string& title) { gtk_window_set_title(GTK_WINDOW(d_->window), title.c_str()); }

void GtkPlatform::setSize(int width, int height) {
  gtk_window_set_resizable(GTK_WINDOW(d_->window), TRUE);
  gtk_window_resize(GTK_WINDOW(d_->window), width, height);
}

Error GtkPlatform::bind(const std::string& name, BoundFunction fn) {
  if (d_->bindings.count(name)) return orb::errorf("function %s is already bound", name);
  d_->bindings[name] = std::move(fn);
  std::string js = orb::format(
      "window[%s] = function () { return window.__orbBridge.call(%s, Array.prototype.slice.call(arguments)); };",
      orb::json::encode(name), orb::json::encode(name));
  WebKitUserScript* s = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(d_->ucm, s);
  webkit_user_script_unref(s);
  return {};
}

void GtkPlatform::setHtml(const std::string& html) {
  d_->expectingLoad = true;
  webkit_web_view_load_html(d_->view, html.c_str(), kPageBase);
}

void GtkPlatform::eval(const std::string& script) {
  webkit_web_view_evaluate_javascript(d_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkPlatform::dispatch(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkPlatform::run() { gtk_main(); }
void GtkPlatform::terminate() { gtk_main_quit(); }

void GtkPlatform::destroy() {
  if (d_->window) {
    gtk_widget_destroy(d_->window);
    g_object_unref(d_->window);
    d_->window = nullptr;
    d_->view = nullptr;
  }
  if (d_->ucm) {
    g_object_unref(d_->ucm);
    d_->ucm = nullptr;
  }
  if (d_->context) {
    g_object_unref(d_->context);
    d_->context = nullptr;
  }
}

void GtkPlatform::showWindow() { d_->open(); }

void GtkPlatform::hideWindow() {
  if (d_->window) gtk_widget_hide(d_->window);
}

void GtkPlatform::requestWindowClose() {
  if (!d_->window) return;
  GdkWindow* gw = gtk_widget_get_window(d_->window);
  if (!gw) return;
  // The same delete event the window manager's close button delivers, but
  // handled at once (gtk_window_close would only queue it).
  GdkEvent* ev = gdk_event_new(GDK_DELETE);
  ev->any.window = GDK_WINDOW(g_object_ref(gw));
  ev->any.send_event = TRUE;
  gtk_main_do_event(ev);
  gdk_event_free(ev);
}

bool GtkPlatform::windowVisible() { return d_->window && gtk_widget_get_visible(d_->window); }

void GtkPlatform::openExternal(const std::string& url) {
  GError* err = nullptr;
  if (!gtk_show_uri_on_window(d_->window ? GTK_WINDOW(d_->window) : nullptr, url.c_str(), GDK_CURRENT_TIME, &err)) {
    if (err) g_error_free(err);
  }
}

void GtkPlatform::trayInstall(const std::string& png, std::function<void()> desktopQuit) {
  d_->desktopQuit = std::move(desktopQuit);
  d_->deleteHandler = g_signal_connect(d_->window, "delete-event", G_CALLBACK(Impl::onDelete), d_.get());

  // Application menu with the quit item and Ctrl+Q.
  d_->accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(d_->window), d_->accel);
  d_->menubar = gtk_menu_bar_new();
  GtkWidget* top = gtk_menu_item_new_with_label("Orbelund");
  GtkWidget* sub = gtk_menu_new();
  GtkWidget* quitItem = gtk_menu_item_new_with_label("退出 Orbelund");
  gtk_widget_add_accelerator(quitItem, "activate", d_->accel, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE);
  g_signal_connect(quitItem, "activate", G_CALLBACK(Impl::onQuitItem), d_.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(sub), quitItem);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), sub);
  gtk_menu_shell_append(GTK_MENU_SHELL(d_->menubar), top);
  gtk_box_pack_start(GTK_BOX(d_->box), d_->menubar, FALSE, FALSE, 0);
  gtk_widget_show_all(d_->menubar);

  // Other requests to end the program go the same way.
  d_->sigInt = g_unix_signal_add(SIGINT, Impl::onSignal, d_.get());
  d_->sigTerm = g_unix_signal_add(SIGTERM, Impl::onSignal, d_.get());

  // The indicator wants an icon file: the brand image scaled to the tray.
  std::string dir = std::string(g_get_user_cache_dir()) + "/Orbelund/tray";
  g_mkdir_with_parents(dir.c_str(), 0700);
  GInputStream* in = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pix = gdk_pixbuf_new_from_stream_at_scale(in, kTrayIconSize, kTrayIconSize, FALSE, nullptr, nullptr);
  g_object_unref(in);
  if (pix) {
    d_->iconPath = dir + "/orbelund-tray.png";
    gdk_pixbuf_save(pix, d_->iconPath.c_str(), "png", nullptr, nullptr);
    g_object_unref(pix);
  }

  d_->trayMenu = gtk_menu_new();
  g_object_ref_sink(d_->trayMenu);
  GtkWidget* open = gtk_menu_item_new_with_label("打开 Orbelund");
  g_signal_connect(open, "activate", G_CALLBACK(Impl::onOpenItem), d_.get());
  GtkWidget* exit = gtk_menu_item_new_with_label("退出");
  g_signal_connect(exit, "activate", G_CALLBACK(Impl::onQuitItem), d_.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(d_->trayMenu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(d_->trayMenu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(d_->trayMenu), exit);
  gtk_widget_show_all(d_->trayMenu);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  d_->indicator = app_indicator_new_with_path("orbelund-desktop", "orbelund-tray",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
  app_indicator_set_title(d_->indicator, "Orbelund");
  app_indicator_set_menu(d_->indicator, GTK_MENU(d_->trayMenu));
  app_indicator_set_secondary_activate_target(d_->indicator, open);
  app_indicator_set_status(d_->indicator, APP_INDICATOR_STATUS_ACTIVE);
#pragma GCC diagnostic pop
}

void GtkPlatform::trayOpen() { d_->open(); }
void GtkPlatform::trayExit() { d_->quit(); }

void GtkPlatform::removeTray() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (d_->indicator) {
    app_indicator_set_status(d_->indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(d_->indicator);
    d_->indicator = nullptr;
  }
#pragma GCC diagnostic pop
  if (d_->trayMenu) {
    gtk_widget_destroy(d_->trayMenu);
    g_object_unref(d_->trayMenu);
    d_->trayMenu = nullptr;
  }
  if (d_->sigInt) g_source_remove(d_->sigInt);
  if (d_->sigTerm) g_source_remove(d_->sigTerm);
  d_->sigInt = d_->sigTerm = 0;
  if (d_->window && d_->deleteHandler) g_signal_handler_disconnect(d_->window, d_->deleteHandler);
  d_->deleteHandler = 0;
  if (d_->menubar) {
    gtk_widget_destroy(d_->menubar);
    d_->menubar = nullptr;
  }
  if (d_->accel) {
    if (d_->window) gtk_window_remove_accel_group(GTK_WINDOW(d_->window), d_->accel);
    g_object_unref(d_->accel);
    d_->accel = nullptr;
  }
  d_->desktopQuit = nullptr;
}

void GtkPlatform::evaluate(const std::string& script, std::function<void(Result<std::string>)> done) {
  auto* heap = new std::function<void(Result<std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      d_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::function<void(Result<std::string>)>> cb(
            static_cast<std::function<void(Result<std::string>)>*>(p));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (!v) {
          std::string msg = err ? err->message : "script failed";
          if (err) g_error_free(err);
          (*cb)(make_error(msg));
          return;
        }
        char* s = jsc_value_to_string(v);
        std::string out(s ? s : "");
        g_free(s);
        g_object_unref(v);
        (*cb)(out);
      },
      heap);
}

bool GtkPlatform::runUntil(const std::function<bool()>& pred, int timeoutMs) {
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(timeoutMs) * 1000;
  while (!pred()) {
    if (g_get_monotonic_time() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

Error GtkPlatform::snapshot(const std::string& path) {
  struct State {
    bool done = false;
    Error err;
    std::string path;
  } st;
  st.path = path;
  webkit_web_view_get_snapshot(
      d_->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer p) {
        auto* s = static_cast<State*>(p);
        GError* err = nullptr;
        cairo_surface_t* surf = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (!surf) {
          s->err = make_error(err ? err->message : "snapshot failed");
          if (err) g_error_free(err);
        } else {
          if (cairo_surface_write_to_png(surf, s->path.c_str()) != CAIRO_STATUS_SUCCESS) {
            s->err = make_error("cannot write " + s->path);
          }
          cairo_surface_destroy(surf);
        }
        s->done = true;
      },
      &st);
  if (!runUntil([&] { return st.done; }, 10000)) return make_error("snapshot timed out");
  return st.err;
}

int GtkPlatform::pagesLoaded() const { return d_->loaded; }
std::string GtkPlatform::trayIconPath() const { return d_->iconPath; }
void* GtkPlatform::nativeWindow() const { return d_->window; }

}  // namespace orb::desktop
