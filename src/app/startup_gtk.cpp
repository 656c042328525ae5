// run_desktop_app: the process from its first instruction to the last window closing.
#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>

#include "app/debug_log.h"
#include "app/desktop_handle.h"
#include "app/engine_access.h"
#include "app/ipc_router.h"
#include "app/local_files.h"
#include "app/platform_commands.h"
#include "app/single_instance.h"
#include "app/startup.h"
#include "app/windows.h"
#include "config/app_config.h"
#include "config/assets.h"
#include "engine/channel/engine_channel.h"
#include "fs/paths.h"
#include "json/json.h"
#include "output/atomic_write.h"
#include "output/registry.h"
#include "platform/async_runtime.h"
#include "platform/desktop.h"
#include "platform/opener.h"
#include "platform/plugins.h"
#include "platform/updater.h"

namespace wendelark::app {

namespace {

struct ConfigBuild {
  std::optional<config::AppContext> context;
  std::string error;
};

void* build_config_thread(void* data) {
  auto* build = static_cast<ConfigBuild*>(data);
  try {
    build->context = config::build_app_context(config::embedded_assets());
  } catch (const std::exception& e) {
    build->error = e.what();
  } catch (...) {
    build->error = "unknown failure";
  }
  return nullptr;
}

// The configuration build needs a deep stack: run it on a thread with 8 MiB and wait.
std::expected<config::AppContext, int> build_context_on_big_stack() {
  ConfigBuild build;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_config_thread, &build);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n",
                 fsutil::io_error_to_string(rc).c_str());
    return std::unexpected(101);
  }
  pthread_join(thread, nullptr);
  if (!build.context) {
    std::fprintf(stderr, "failed to create the application configuration: %s\n",
                 build.error.c_str());
    return std::unexpected(101);
  }
  return std::move(*build.context);
}

std::vector<std::string> command_line_after_first(int argc, char** argv) {
  std::vector<std::string> out;
  // Arguments that are not UTF-8 are kept with their invalid bytes replaced.
  for (int i = 1; i < argc; ++i) out.push_back(fsutil::utf8_lossy(argv[i]));
  return out;
}

// The page's worker clients reach the native engine threads here: progress replies go to
// the calling page as events, the last reply is the request's response.
void serve_engine_request(platform::Desktop* desktop, platform::IpcRequest request,
                          platform::ResponderPtr responder) {
  std::string label = request.window_label;
  std::string ticket = request.ticket;
  // The test switch: this request dies at the transport level after its first progress, as if
  // the engine behind it were gone; what it would still answer is dropped.
  const bool fail = take_render_failure(request.route, request.body);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto fail_transport = [responder, failed] {
    if (failed->exchange(true)) return;
    platform::IpcReply reply;
    reply.kind = platform::IpcReply::Kind::failed;
    reply.text = "engine request failed (test switch)";
    responder->finish(std::move(reply));
  };
  engine_channel().submit(
      std::move(request.body), [desktop, label, ticket, responder, fail, failed, fail_transport](
                                   std::vector<uint8_t> frame, bool final) {
        if (final) {
          if (fail) {
            release_results_of_reply(frame);
            fail_transport();
            return;
          }
          platform::IpcReply reply;
          reply.kind = platform::IpcReply::Kind::raw;
          reply.bytes = std::move(frame);
          responder->finish(std::move(reply));
          return;
        }
        if (failed->load()) return;
        auto decoded = engine::channel::decode_frame(std::move(frame));
        if (!decoded) return;
        std::string script = "window.__wendelarkEngine && window.__wendelarkEngine(" +
                             json::write_compact(nlohmann::json(ticket)) + ", " +
                             json::write_compact(decoded->message) + ");";
        platform::post_to_event_loop([desktop, label, script = std::move(script)]() mutable {
          desktop->evaluate(label, std::move(script));
        });
        // Posted after the progress event, so the page sees that event before the failure.
        if (fail) fail_transport();
      });
}

}  // namespace

int run_desktop_app(int argc, char** argv) {
  // 1-2. Single-instance gate, before anything else is touched: a second start only hands
  // its arguments over and ends.
  bool single_instance = single_instance_gate_on(std::getenv("WENDELARK_DISABLE_SINGLE_INSTANCE"));
  bool listen = false;
  if (single_instance) {
    std::vector<std::string> argv_all;
    for (int i = 0; i < argc; ++i) argv_all.push_back(fsutil::utf8_lossy(argv[i]));
    InstanceRole role = forward_to_running_instance(argv_all);
    if (role == InstanceRole::handed_over) return 0;
    // Only the lock holder listens, so a failed hand-off never makes a second listener.
    listen = role == InstanceRole::first_instance;
  }

  // 3. Headless browser arguments: kept observable for tools that read them.
  if (is_e2e_headless()) {
    const char* old = std::getenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS");
    std::optional<std::string> old_value;
    if (old && fsutil::is_valid_utf8(old)) old_value = std::string(old);
    std::string value = headless_browser_arguments(old_value);
    setenv("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", value.c_str(), 1);
  }

  // Without a GPU the web process draws the window through Mesa's software rasteriser, which
  // by default keeps a thread per core busy on every frame. A thread per two cores draws the
  // window's frames as fast during a batch and leaves more of the cores to the render engine
  // (a batch of 120 renders on 8 cores: the page's overhead on the engine 30-33 % -> 24-26 %,
  // frames over 50 ms the same; one thread per four cores cut the overhead further but made
  // half again as many long frames). A value set by the user stays; with a GPU it is not read.
  {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    setenv("LP_NUM_THREADS", std::to_string(cores / 2).c_str(), 0);
  }

  // 4. The system opener for open_url, open_path and reveal_path.
  platform::install_gio_opener();

  // 5. Managed state, alive until the process ends.
  static PendingAutomation pending;
  static DesktopHandle handle(pending);

  // 8. Application context on an 8 MiB stack; it lives until the process ends.
  auto built = build_context_on_big_stack();
  if (!built) return built.error();
  static const config::AppContext context = std::move(*built);

  // The platform plugins, each with its settings (null for all but the updater).
  static platform::PluginRegistry plugins;
  platform::register_core_plugins(plugins, {.desktop = [] { return handle.desktop(); },
                                            .product_name = context.configuration.product_name,
                                            .version = context.package_info.version.to_string(),
                                            .identifier = context.configuration.identifier,
                                            .opener_url_allowed =
                                                [](std::string_view url) {
                                                  return context.authority.opener_url_allowed(url);
                                                }});

  std::vector<std::string> arguments = command_line_after_first(argc, argv);
  const char* automation_env = std::getenv("WENDELARK_E2E_AUTOMATION");
  bool automation = automation_env && std::string_view(automation_env) == "1";

  // The updater takes its settings from the plugin settings alone (plus, under test
  // automation only, a loopback test server).
  auto updater_settings =
      platform::UpdaterSettings::from_json(context.configuration.plugin_settings("updater"));
  if (!updater_settings) {
    std::fprintf(stderr, "failed to create the application configuration: %s\n",
                 updater_settings.error().c_str());
    return 101;
  }
  std::error_code exe_error;
  static platform::Updater updater({
      .settings = platform::apply_test_override(std::move(*updater_settings), automation),
      .current_version = context.package_info.version,
      .running_executable = std::filesystem::read_symlink("/proc/self/exe", exe_error),
      .launch_arguments = arguments,
      .spawn =
          [](std::function<void()> task) {
            platform::AsyncRuntime::instance().spawn(std::move(task));
          },
  });
  updater.register_commands(plugins);

  // Command bodies run off the event-loop thread. The serial lanes are strands of a pool of
  // their own: long listings and writes on the parallel pool must never hold up the stores.
  static platform::WorkPool work;
  static platform::WorkPool serial_work;
  static const auto strands = [] {
    std::array<platform::WorkPool::Strand, kLaneCount> out;
    for (auto& strand : out) strand = serial_work.make_strand();
    return out;
  }();

  IpcRouter router;
  router.app = &handle;
  router.spawn = [](std::function<void()> task) {
    platform::AsyncRuntime::instance().spawn(std::move(task));
  };
  router.lanes = [](Lane lane, std::function<void()> task) {
    if (lane == Lane::parallel) {
      work.post(std::move(task));
    } else {
      strands[static_cast<size_t>(lane)].post(std::move(task));
    }
  };
  router.test_routes = automation;
  router.desktop = [] { return handle.desktop(); };
  router.results = &engine_channel().results();
  router.authority = &context.authority;
  router.plugins = &plugins;
  router.engine = [](platform::IpcRequest request, platform::ResponderPtr responder) {
    serve_engine_request(handle.desktop(), std::move(request), std::move(responder));
  };

  platform::Desktop::Options options;
  options.application_name = "wendelark";
  const platform::SemVer& version = context.package_info.version;
  options.application_version[0] = version.major;
  options.application_version[1] = version.minor;
  options.application_version[2] = version.patch;
  options.automation_allowed = automation;
  options.headless = is_e2e_headless();
  const char* debug_flag = std::getenv("WENDELARK_DEBUG_LOG");
  options.debug_log = debug_flag && debug_log_value_enables(debug_flag);
  options.assets = [](std::string_view path) -> std::optional<platform::Asset> {
    const config::EmbeddedAsset* asset = config::resolve_asset(context.assets, path);
    if (!asset) return std::nullopt;
    auto bytes = config::decompress_asset(*asset);
    if (!bytes) return std::nullopt;
    return platform::Asset{std::move(*bytes), std::string(config::content_type_for(asset->path))};
  };
  options.content_security_policy = config::served_content_security_policy();
  // The 32-pixel image is the default window icon; larger ones keep docks and switchers sharp.
  options.default_icons.push_back({context.default_window_icon.width,
                                   context.default_window_icon.height,
                                   context.default_window_icon.rgba});
  for (int size : {16, 48, 64, 128, 256}) {
    config::Icon icon = config::render_icon(size);
    options.default_icons.push_back({icon.width, icon.height, std::move(icon.rgba)});
  }
  options.ipc = router;
  options.on_drop = [](const std::string& label, const platform::DropSignal& signal) {
    if (handle.desktop()) deliver_drop_to_page(*handle.desktop(), label, signal);
  };
  options.local_files = [](const std::string& path) {
    LocalFileDecision d = decide_local_file(path);
    return platform::LocalFileAnswer{d.status, d.file, d.content_type, d.message};
  };
  // Local files have threads of their own: a page of thumbnails never queues ahead of commands.
  static platform::WorkPool file_work(2);
  options.background = [](std::function<void()> task) { file_work.post(std::move(task)); };
  options.open_default_window = [] {
    if (handle.desktop()) (void)open_main_window(*handle.desktop());
  };
  // The setup step: the listener, the queued work and the windows.
  options.setup = [listen, arguments]() -> std::expected<void, std::string> {
    // Partial files of writes cut short by an earlier run go, off the event loop.
    file_work.post([] {
      if (auto app_data = fsutil::resolve_app_data_dir())
        if (auto roots = output::read_generated_roots(*app_data))
          for (const std::string& root : *roots) output::remove_stale_partials_under(root);
    });
    return apply_initial_launch(listen, handle, arguments);
  };

  auto desktop = platform::Desktop::create(std::move(options));
  if (!desktop) {
    std::fprintf(stderr, "error while running Wendelark: %s\n", desktop.error().c_str());
    return 101;
  }
  handle.attach(desktop->get());
  auto ran = (*desktop)->run();
  handle.attach(nullptr);
  if (!ran) {
    std::fprintf(stderr, "error while running Wendelark: %s\n", ran.error().c_str());
    return 101;
  }
  return 0;
}

}  // namespace wendelark::app
