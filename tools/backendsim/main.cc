// backendsim: stands in for the backend of a site so that loadwarden can be
// tried without it. It answers the daemon's configuration and ID-tag requests
// from local files, prints what the daemon publishes, and sends the messages
// the backend sends (configuration trigger, transaction started, device test).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "backend/amqp/connection.h"
#include "backend/amqprpc/amqprpc.h"
#include "backend/configprovider/configprovider.h"
#include "backend/consumer/consumer.h"
#include "backend/idtagprovider/idtagprovider.h"
#include "backend/localfile.h"
#include "backend/publisher/publisher.h"
#include "core/context.h"
#include "core/json/codec.h"
#include "core/signalcontext.h"
#include "core/records.h"
#include "log/logger.h"

namespace {

using namespace loadwarden;
using namespace loadwarden::backend;

constexpr const char* kExchange = "sitegrid";
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// How long a listener waits before it connects again after losing the broker.
constexpr auto kRetryPause = std::chrono::seconds(2);

constexpr const char* kUsage = R"(usage: backendsim COMMAND [OPTIONS]

Stands in for the backend of one site on an AMQP broker.

commands:
  serve --site SITE_ID --config CONFIG.json --idtags IDTAGS.json
      Answers the site's configuration and ID-tag requests from the two files
      (read again for every request, so edits are served at the next pull) and
      prints every state, metadata and heartbeat message as one line
      "<routing key> <body>". Says "backendsim: ready" on stderr once requests
      can no longer be missed. Runs until SIGINT or SIGTERM.
      IDTAGS.json is a list of ID tags or an object {"IdTags": [...]}.
  trigger --site SITE_ID
      Tells the site to fetch its configuration again; prints the reply.
  transaction --site SITE_ID --evse EVSE_CONTROLLER_ID --tag ID_TAG
      Reports that a charging transaction started; no reply is expected.
  test-device --id DEVICE_ID [--config DEVICECONFIG.json]
      Asks the running sites to test a device configuration (default: a DEMO
      device) and prints the reply; exits 0 when the test succeeded, 1 if not.

options:
  --url URL   the broker, amqp://user:password@host:port/vhost
              (default amqp://guest:guest@127.0.0.1:5672/tavro)
  --help      this text

Exit status: 0 on success, 1 when the broker or the site failed, 2 on bad usage
or unreadable files.
)";

struct Options {
  std::string command;
  std::string url = "amqp://guest:guest@127.0.0.1:5672/tavro";
  std::map<std::string, std::string> values;  // option name without dashes -> value

  std::string get(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

// "--name value" or "--name=value"; a command takes only the options it
// names, and a name marked with "!" is required.
std::optional<Options> parseOptions(int argc, char** argv, std::string& error) {
  static const std::map<std::string, std::vector<std::string>> kOptions = {
      {"serve", {"site!", "config!", "idtags!"}},
      {"trigger", {"site!"}},
      {"transaction", {"site!", "evse!", "tag!"}},
      {"test-device", {"id!", "config"}},
  };
  auto fail = [&](std::string message) {
    error = std::move(message);
    return std::nullopt;
  };
  if (argc < 2) return fail("missing command");
  Options options;
  options.command = argv[1];
  auto allowed = kOptions.find(options.command);
  if (allowed == kOptions.end()) return fail(fmt::format("unknown command {:?}", options.command));
  auto takes = [&](const std::string& name) {
    return std::ranges::any_of(allowed->second, [&](const std::string& o) { return o == name || o == name + "!"; });
  };
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) return fail(fmt::format("unexpected argument {:?}", arg));
    arg.remove_prefix(2);
    const auto eq = arg.find('=');
    const std::string name(arg.substr(0, eq));
    std::string value;
    if (eq != std::string_view::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return fail(fmt::format("option --{} needs a value", name));
    }
    if (name == "url") {
      options.url = value;
    } else if (takes(name)) {
      options.values[name] = value;
    } else {
      return fail(fmt::format("{} takes no option --{}", options.command, name));
    }
  }
  for (const auto& option : allowed->second) {
    if (option.ends_with('!') && options.get(option.substr(0, option.size() - 1)).empty()) {
      return fail(fmt::format("{} needs --{}", options.command, option.substr(0, option.size() - 1)));
    }
  }
  return options;
}

Result<SiteConfiguration> loadConfig(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto config = json::decode<SiteConfiguration>(*text);
  if (!config) return fail(path, config.error());
  return config;
}

// A list of tags, or the response record itself, as a backend would send it.
Result<idtagprovider::GetIdTagsResponse> loadIdTags(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  const auto first = text->find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (*text)[first] == '[') {
    auto tags = json::decode<std::vector<IdTag>>(*text);
    if (!tags) return fail(path, tags.error());
    return idtagprovider::GetIdTagsResponse{std::move(*tags)};
  }
  auto response = json::decode<idtagprovider::GetIdTagsResponse>(*text);
  if (!response) return fail(path, response.error());
  return response;
}

// Lines from several listener threads must not interleave, and a reader at the
// other end of a pipe wants each line as soon as it is complete.
std::mutex outputMutex;

void printLine(std::FILE* stream, const std::string& line) {
  std::lock_guard lock(outputMutex);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Answers a request of this site with what load() gives; stays silent for
// other sites, which another simulator on the same broker may serve.
template <class Request, class Load>
amqprpc::HandlerFunc answerSite(const std::string& site, const std::string& what, Load load) {
  return [site, what, load](const Context&, const std::string&, const std::string& body) {
    auto request = json::decode<Request>(body);
    if (!request || request->SiteId != site) return amqprpc::Reply{};
    auto answer = load();
    if (!answer) {
      printLine(stderr, fmt::format("backendsim: not answering the {} request: {}", what, answer.error().message()));
      return amqprpc::Reply{};
    }
    printLine(stderr, fmt::format("backendsim: answered the {} request of site {}", what, site));
    return amqprpc::respondWith(*answer);
  };
}

// Prints every state, metadata and heartbeat message published on the
// exchange. One queue bound under the three keys keeps the messages in the
// order the broker routed them; bound is set once the bindings exist.
void printPublished(const Context& ctx, const std::string& url, std::atomic<bool>& bound) {
  static const std::vector<std::string> kKeys = {publisher::kDeviceStateKey, publisher::kDeviceMetadataKey,
                                                 publisher::kHeartbeatKey};
  auto listen = [&]() -> Error {
    auto conn = amqp::Connection::Dial(url);
    if (!conn) return wrap("dial", conn.error());
    auto channel = (*conn)->OpenChannel();
    if (!channel) return wrap("open channel", channel.error());
    if (auto r = (*channel)->DeclareExchange(kExchange, "topic", true); !r) return wrap("declare exchange", r.error());
    auto queue = (*channel)->DeclareQueue({.expiresMs = 30000});
    if (!queue) return wrap("declare queue", queue.error());
    for (const auto& key : kKeys) {
      if (auto r = (*channel)->BindQueue(*queue, key, kExchange); !r) return wrap("bind queue", r.error());
    }
    auto consumer = (*channel)->Consume(*queue);
    if (!consumer) return wrap("consume from queue", consumer.error());
    bound = true;
    while (true) {
      auto delivery = (*consumer)->Next(ctx);
      if (!delivery) return delivery.error();
      if (delivery->routingKey.empty()) return Error("connection lost");
      printLine(stdout, delivery->routingKey + " " + delivery->body);
    }
  };
  while (!ctx.done()) {
    Error err = listen();
    if (ctx.done()) break;
    printLine(stderr, fmt::format("backendsim: listening for published messages: {}; trying again", err.message()));
    ctx.sleepFor(kRetryPause);
  }
}

// True once a request of this site under routingKey is answered (both kinds
// of request carry nothing but the SiteId): its listener is bound, and the
// daemon's requests no longer go astray.
bool answers(const Context& ctx, const std::string& url, const std::string& routingKey, const std::string& site) {
  auto logger = std::make_shared<log::Logger>(std::make_shared<log::StderrSink>(), log::Level::Error);
  while (!ctx.done()) {
    if (auto client = amqprpc::NewClient(url, logger)) {
      auto [probe, cancel] = withTimeout(ctx, std::chrono::seconds(1));
      auto reply = (*client)->Call(probe, kExchange, routingKey, json::encode(configprovider::GetSiteConfigurationRequest{site}));
      cancel();
      (void)(*client)->Close();
      if (reply) return true;
    }
    ctx.sleepFor(std::chrono::milliseconds(200));
  }
  return false;
}

int serve(const Options& options) {
  const std::string site = options.get("site");
  const std::string configPath = options.get("config");
  const std::string idTagsPath = options.get("idtags");
  // A typo in a file is best reported now, not at the daemon's first pull.
  if (auto config = loadConfig(configPath); !config) {
    fmt::print(stderr, "backendsim: bad configuration: {}\n", config.error().message());
    return 2;
  }
  if (auto tags = loadIdTags(idTagsPath); !tags) {
    fmt::print(stderr, "backendsim: bad ID tags: {}\n", tags.error().message());
    return 2;
  }

  SignalContext signals;  // before the threads, which inherit the blocked signals
  const Context& ctx = signals.context();
  auto logger = std::make_shared<log::Logger>(std::make_shared<log::StderrSink>(), log::Level::Info);
  auto server = amqprpc::NewServer(options.url, logger);

  const std::vector<std::pair<std::string, amqprpc::HandlerFunc>> services = {
      {configprovider::kRoutingKey,
       answerSite<configprovider::GetSiteConfigurationRequest>(site, "configuration",
                                                               [configPath] { return loadConfig(configPath); })},
      {idtagprovider::kRoutingKey,
       answerSite<idtagprovider::GetIdTagsRequest>(site, "ID tags", [idTagsPath] { return loadIdTags(idTagsPath); })},
  };
  std::vector<std::thread> threads;
  for (const auto& [routingKey, handler] : services) {
    threads.emplace_back([&, routingKey, handler] {
      while (!ctx.done()) {
        Error err = server->Handle(ctx, kExchange, routingKey, handler);
        if (ctx.done()) break;
        printLine(stderr, fmt::format("backendsim: serving {}: {}; trying again", routingKey, err.message()));
        ctx.sleepFor(kRetryPause);
      }
    });
  }
  std::atomic<bool> bound = false;
  threads.emplace_back([&] { printPublished(ctx, options.url, bound); });

  // Whoever starts the daemon next waits for this line: a request sent before
  // the listeners are bound would be dropped by the broker.
  while (!bound && ctx.sleepFor(std::chrono::milliseconds(20))) {
  }
  if (answers(ctx, options.url, configprovider::kRoutingKey, site) &&
      answers(ctx, options.url, idtagprovider::kRoutingKey, site)) {
    printLine(stderr, fmt::format("backendsim: ready, serving site {}", site));
  }
  for (auto& thread : threads) thread.join();
  return 0;
}

// Sends one request and prints the reply; the reply body, or nothing.
std::optional<std::string> call(const Options& options, const std::string& routingKey, const Result<std::string>& body) {
  auto logger = std::make_shared<log::Logger>(std::make_shared<log::StderrSink>(), log::Level::Info);
  auto client = amqprpc::NewClient(options.url, logger);
  if (!client) {
    fmt::print(stderr, "backendsim: connect: {}\n", client.error().message());
    return std::nullopt;
  }
  auto [ctx, cancel] = withTimeout(Context::background(), kRequestTimeout);
  auto reply = (*client)->Call(ctx, kExchange, routingKey, body);
  cancel();
  (void)(*client)->Close();
  if (!reply) {
    fmt::print(stderr, "backendsim: {}: {}\n", routingKey, reply.error().message());
    return std::nullopt;
  }
  fmt::print("{}\n", *reply);
  return *reply;
}

int trigger(const Options& options) {
  const auto routingKey = fmt::format("tavro.sitegrid.trigger-config-update.{}", options.get("site"));
  return call(options, routingKey, std::string("{}")) ? 0 : 1;
}

int transaction(const Options& options) {
  const auto routingKey = fmt::format("tavro.sitegrid.transaction-started.{}", options.get("site"));
  auto body = json::encode(consumer::TransactionStarted{options.get("evse"), options.get("tag")});
  if (!body) {
    fmt::print(stderr, "backendsim: {}\n", body.error().message());
    return 2;
  }
  auto conn = amqp::Connection::Dial(options.url);
  if (!conn) {
    fmt::print(stderr, "backendsim: connect: {}\n", conn.error().message());
    return 1;
  }
  auto [ctx, cancel] = withTimeout(Context::background(), kRequestTimeout);
  auto sent = [&]() -> Result<void> {
    auto channel = (*conn)->OpenChannel();
    if (!channel) return fail("open channel", channel.error());
    // Publishing to an exchange that does not exist yet would close the
    // channel and lose the message without a word; declaring is harmless.
    if (auto declared = (*channel)->DeclareExchange(kExchange, "topic", true); !declared) {
      return fail("declare exchange", declared.error());
    }
    if (auto published = (*channel)->Publish(ctx, kExchange, routingKey, {.contentType = "application/json", .body = *body});
        !published) {
      return fail("publish", published.error());
    }
    return (*channel)->Close();
  }();
  cancel();
  (void)(*conn)->Close();
  if (!sent) {
    fmt::print(stderr, "backendsim: {}: {}\n", routingKey, sent.error().message());
    return 1;
  }
  fmt::print("{} {}\n", routingKey, *body);
  return 0;
}

int testDevice(const Options& options) {
  consumer::TestDeviceRequest request{.ID = options.get("id"), .Config = {.DriverType = "DEMO"}};
  if (const auto path = options.get("config"); !path.empty()) {
    auto text = readFile(path);
    auto config = text ? json::decode<DeviceConfiguration>(*text) : fail(text.error());
    if (!config) {
      fmt::print(stderr, "backendsim: bad device configuration: {}\n", config.error().message());
      return 2;
    }
    request.Config = std::move(*config);
  }
  auto reply = call(options, "tavro.sitegrid.test-device", json::encode(request));
  if (!reply) return 1;
  auto response = json::decode<consumer::TestDeviceResponse>(*reply);
  return response && response->Ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      fmt::print("{}", kUsage);
      return 0;
    }
  }
  std::string error;
  auto options = parseOptions(argc, argv, error);
  if (!options) {
    fmt::print(stderr, "backendsim: {}\nrun \"backendsim --help\" for the commands and options\n", error);
    return 2;
  }
  if (options->command == "serve") return serve(*options);
  if (options->command == "trigger") return trigger(*options);
  if (options->command == "transaction") return transaction(*options);
  return testDevice(*options);
}
