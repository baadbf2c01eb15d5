/*
 * Reads a SunSpec device over Modbus TCP and prints what it finds as text. The arguments are
 * parsed through a table of flags whose setters write straight into one Options object; runProbe
 * then connects, browses the device's models from the chosen register offset and prints the common
 * block, the models found and, when verbose, inverter and meter readings. Each request is awaited
 * before the next one starts, so the output keeps the device's order. Problems with the command
 * line go to the error stream with status 2, while failures of the device are printed with the
 * results and leave the status at 0.
 */
#include "mbprobe/probe.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "core/eventloop.h"
#include "driver/common/modbus/client.h"
#include "driver/common/sunspec/decoders.h"
#include "driver/common/sunspec/models.h"

namespace loadwarden::mbprobe {
namespace {

namespace modbus = driver::modbus;
namespace sunspec = driver::sunspec;

// ---- options ------------------------------------------------------------------

enum class NumberError { None, Syntax, Range };

// Setting bit 0x20 turns an ASCII capital into its small letter and leaves digits alone. Nothing
// but a letter comes out as a letter, so callers may test the result against a range directly.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (or the base prefix and a digit).
bool underscoresOk(std::string_view s) {
  // Class of the character before: '^' for the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. Thus "0x_1f" passes, while "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// An unsigned number with Go's base prefixes: 0x, 0o, 0b, or 0 for octal.
NumberError parseUnsigned(std::string_view s0, uint64_t& out) {
  // s loses its prefix below; s0 stays whole because the underscore check must see the prefix to
  // accept "0x_1f".
  std::string_view s = s0;
  if (s.empty()) return NumberError::Syntax;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with something after it. A bare "0x" falls through to octal, where 'x'
    // is no digit, and is a syntax error; "0" alone becomes an empty octal number, which is zero,
    // and "010" is 8.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return NumberError::Syntax;
    }
    if (d >= base) return NumberError::Syntax;
    // Tests before multiplying, since unsigned overflow would wrap silently. In base 10, after
    // 1844674407370955161 a 5 still fits (the largest 64-bit value) and a 6 is out of range.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return NumberError::Range;
    n = n * base + d;
  }
  if (underscores && !underscoresOk(s0)) return NumberError::Syntax;
  out = n;
  return NumberError::None;
}

// Strips one sign and leaves the digits to parseUnsigned, which knows no signs, so "--5" is a
// syntax error. out is written only on success.
NumberError parseSigned(std::string_view s, int64_t& out) {
  if (s.empty()) return NumberError::Syntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t n = 0;
  if (auto e = parseUnsigned(s, n); e != NumberError::None) return e;
  constexpr uint64_t limit = uint64_t{1} << 63;
  // The negative side reaches one further than the positive: 2^63 is allowed only with a minus
  // sign.
  if (negative ? n > limit : n >= limit) return NumberError::Range;
  // Negating while still unsigned avoids signed overflow: for 2^63, 0 - n is 2^63 again, which
  // converts to the smallest int64_t.
  out = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return NumberError::None;
}

// Only these exact spellings count; "yes", "tRUE" and the empty string give nullopt.
std::optional<bool> parseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Go's %q: the text in double quotes with escapes.
std::string quoted(std::string_view s) {
  // The loop reads bytes as unsigned, so those from 0x80 up, as in UTF-8 text, pass unchanged
  // instead of comparing as negative and being escaped. A byte 0x07 comes out as \x07.
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// One command-line option. defaultText is only shown in the usage; the value in effect without the
// flag is whatever Options starts with, so the two must be changed together.
struct Flag {
  const char* name;
  const char* type;  // empty for booleans
  const char* help;
  const char* defaultText;
  // Sets the value; the text of the failure otherwise ("parse error", ...).
  std::function<std::optional<std::string>(std::string_view)> set;
};

// Turns a parse result into what Flag::set returns, where nullopt means success.
std::optional<std::string> numberFailure(NumberError e) {
  if (e == NumberError::None) return std::nullopt;
  return std::string(e == NumberError::Syntax ? "parse error" : "value out of range");
}

// In name order, as the usage lists them.
std::vector<Flag> flagsOf(Options& o) {
  // The setters hold o by reference, so the Options object must outlive the table. A number that
  // fails to parse leaves its field as it was.
  return {
      {"device", "uint", "Modbus Device", "126",
       [&o](std::string_view v) { return numberFailure(parseUnsigned(v, o.device)); }},
      {"host", "string", "Modbus Host", "\"127.0.0.1\"",
       [&o](std::string_view v) -> std::optional<std::string> {
         o.host = std::string(v);
         return std::nullopt;
       }},
      {"offset", "uint", "SunSpec Register Offset", "40000",
       [&o](std::string_view v) { return numberFailure(parseUnsigned(v, o.offset)); }},
      {"port", "int", "Modbus Port", "5002",
       [&o](std::string_view v) { return numberFailure(parseSigned(v, o.port)); }},
      {"verbose", "", "Verbose", "true",
       [&o](std::string_view v) -> std::optional<std::string> {
         auto b = parseBool(v);
         if (!b) return std::string("parse error");
         o.verbose = *b;
         return std::nullopt;
       }},
  };
}

// Gives each flag two lines, such as "  -port int" and, indented below it, "Modbus Port (default
// 5002)".
void printUsage(const std::string& program, const std::vector<Flag>& flags, std::ostream& err) {
  err << "Usage of " << program << ":\n";
  for (const Flag& f : flags) {
    err << "  -" << f.name;
    if (*f.type != '\0') err << ' ' << f.type;
    err << "\n    \t" << f.help << " (default " << f.defaultText << ")\n";
  }
}

// ---- output -----------------------------------------------------------------------

// "%.2f" as Go prints it, or "nil" for an absent value.
std::string value(const std::optional<double>& v) {
  if (!v) return "nil";
  // NaN and the infinities are handled first because fmt would spell them "nan" and "inf".
  if (std::isnan(*v)) return "NaN";
  if (std::isinf(*v)) return *v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.2f}", *v);
}

// Blocks until the model is read. A failed read prints its message in place of the values, and the
// blank line follows either way, so the caller can go on to the next model.
void printInverter(const Context& ctx, modbus::Client& client, const sunspec::InformationModel& model, std::ostream& out) {
  auto data = RunBlocking(EventLoop::Shared(), sunspec::Inverter(client, model).Read(ctx));
  if (!data) {
    out << data.error().message() << "\n";
  } else {
    // The pairs refer to the values inside data rather than copying them, so the table must not
    // outlive it.
    const std::pair<const char*, const std::optional<double>&> lines[] = {
        {"Watts", data->Watts},
        {"Amps", data->Amps},
        {"Amps Phase A", data->AmpsPhaseA},
        {"Amps Phase B", data->AmpsPhaseB},
        {"Amps Phase C", data->AmpsPhaseC},
        {"Voltage AN", data->PhaseVoltageAN},
        {"Voltage BN", data->PhaseVoltageBN},
        {"Voltage CN", data->PhaseVoltageCN},
        {"Voltage AB", data->PhaseVoltageAB},
        {"Voltage BC", data->PhaseVoltageBC},
        {"Voltage CA", data->PhaseVoltageCA},
        {"Cabinet Temp", data->CabinetTemp},
        {"Hz", data->Hz},
    };
    for (const auto& [label, v] : lines) out << label << ": " << value(v) << "\n";
  }
  out << "\n";
}

// Works like printInverter, for meter models; a value absent from the reading is printed as nil.
void printMeter(const Context& ctx, modbus::Client& client, const sunspec::InformationModel& model, std::ostream& out) {
  auto data = RunBlocking(EventLoop::Shared(), sunspec::Meter(client, model).Read(ctx));
  if (!data) {
    out << data.error().message() << "\n";
  } else {
    const std::pair<const char*, const std::optional<double>&> lines[] = {
        {"Power", data->Power},
        {"Power Phase A", data->PowerPhaseA},
        {"Power Phase B", data->PowerPhaseB},
        {"Power Phase C", data->PowerPhaseC},
        {"Amps", data->Amps},
        {"Amps Phase A", data->AmpsPhaseA},
        {"Amps Phase B", data->AmpsPhaseB},
        {"Amps Phase C", data->AmpsPhaseC},
        {"Voltage", data->Voltage},
        {"Voltage AN", data->PhaseVoltageAN},
        {"Voltage BN", data->PhaseVoltageBN},
        {"Voltage CN", data->PhaseVoltageCN},
        {"Voltage AB", data->PhaseVoltageAB},
        {"Voltage BC", data->PhaseVoltageBC},
        {"Voltage CA", data->PhaseVoltageCA},
    };
    for (const auto& [label, v] : lines) out << label << ": " << value(v) << "\n";
  }
  out << "\n";
}

}  // namespace

// Walks the arguments until the first one that is not a flag and ignores the rest. For example,
// "-port 502 --verbose=false" sets the port to 502 and verbose to false. A flag given twice keeps
// its last value. Without options in the result, the caller should exit with the status given.
ParsedOptions parseOptions(const std::vector<std::string>& argv, std::ostream& err) {
  Options options;
  const std::vector<Flag> flags = flagsOf(options);
  const std::string program = argv.empty() ? "mbprobe" : argv[0];
  auto failure = [&](const std::string& message) {
    err << message << "\n";
    printUsage(program, flags, err);
    return ParsedOptions{std::nullopt, 2};
  };
  for (size_t i = 1; i < argv.size();) {
    const std::string& arg = argv[i];
    // An empty argument or a single "-" is no flag and ends the parsing.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("bad flag syntax: " + arg);
    // Steps past the flag now, so that argv[i] below is the argument that may hold its value.
    ++i;
    std::optional<std::string> val;
    // Splits at the first "=", so "-host=a=b" gives the value "a=b". "-host=" gives an empty
    // value, which still counts as given.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      val = name.substr(eq + 1);
      name.resize(eq);
    }
    auto flag = std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return name == f.name; });
    if (flag == flags.end()) {
      // Reached only because the table defines neither name; asking for help is no error, hence
      // status 0.
      if (name == "help" || name == "h") {
        printUsage(program, flags, err);
        return ParsedOptions{std::nullopt, 0};
      }
      return failure("flag provided but not defined: -" + name);
    }
    // In "-verbose false" the flag is therefore set to true, and "false" ends the parsing as the
    // first argument that is no flag.
    if (*flag->type == '\0') {
      // A boolean takes its value only after "=".
      if (auto e = flag->set(val.value_or("true"))) {
        // val is present here: without one, "true" was set, and that always parses.
        return failure("invalid boolean value " + quoted(*val) + " for -" + name + ": " + *e);
      }
      continue;
    }
    if (!val) {
      if (i == argv.size()) return failure("flag needs an argument: -" + name);
      // Takes the next argument whatever it looks like, so "-host -port" makes the host "-port".
      val = argv[i++];
    }
    if (auto e = flag->set(*val)) return failure("invalid value " + quoted(*val) + " for flag -" + name + ": " + *e);
  }
  return ParsedOptions{options, 0};
}

// Modbus addresses a unit with one byte, so the device number is reduced to its low eight bits;
// the default 126 passes unchanged.
modbus::Params connectionOf(const Options& options) {
  modbus::Params params;
  params.ConnectionType = modbus::kTcp;
  params.Tcp = {.Host = options.host, .Port = options.port};
  params.DeviceId = static_cast<uint8_t>(options.device & 0xFF);
  return params;
}

int runProbe(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  const ParsedOptions parsed = parseOptions(argv, err);
  if (!parsed.options) return parsed.exitStatus;
  const Options& options = *parsed.options;

  auto client = modbus::NewModbusClient(connectionOf(options));
  if (!client) {
    out << client.error().message() << "\n";
    return 0;
  }
  // The probe's requests are bounded by their time-outs; Ctrl-C ends the rest.
  const Context ctx = Context::background();
  sunspec::Device device;
  // Register addresses have 16 bits; 40000 fits.
  const uint16_t start = static_cast<uint16_t>(options.offset & 0xFFFF);
  // Browse has to come first: the lookups below work on the models it stores in device.
  if (auto r = RunBlocking(EventLoop::Shared(), device.Browse(ctx, start, **client)); !r) {
    out << r.error().message() << "\n";
    return 0;
  }

  // Model 1 is SunSpec's common model, which identifies the device. If it is missing the block is
  // left out, and if reading it fails the models are still listed.
  if (auto common = device.find(1)) {
    auto data = RunBlocking(EventLoop::Shared(), sunspec::Common(**client, *common).Read(ctx));
    if (!data) {
      out << data.error().message() << "\n";
    } else {
      out << "Manufacturer: " << data->Manufacturer << "\n"
          << "Model: " << data->Model << "\n"
          << "Version: " << data->Version << "\n"
          << "Serial: " << data->SerialNumber << "\n"
          << "Options: " << data->Options << "\n";
    }
    out << "\n";
  }

  for (const auto& model : device.GetModels()) {
    out << fmt::format("Found model {} ({}) at offset {}\n", model.Definition.Id, model.Definition.Name,
                       model.Offset);
    // Without verbose the models are only listed, and none of their readings are requested.
    if (!options.verbose) continue;
    switch (model.Definition.Id) {
      case 101:
      case 103:
        printInverter(ctx, **client, model, out);
        break;
      case 201:
      case 202:
      case 203:
      case 204:
        printMeter(ctx, **client, model, out);
        break;
      default:
        break;
    }
  }
  return 0;
}

}  // namespace loadwarden::mbprobe
