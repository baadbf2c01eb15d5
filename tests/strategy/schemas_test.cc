/*
 * Holds the parameter schemas of the strategies to one table of expectations, schemaCases(), which
 * lists for each schema its members in order and sample documents with the verdict they should
 * get. The lookup tests check which names have a schema. Two more parse each text: one flattens it
 * into paths and compares them with the table, the other renders it anew and compares the layout
 * character by character. The last test writes schema and samples to a temporary directory and
 * lets a Python script judge them; it is skipped where the interpreter or its schema package is
 * not installed.
 */
#include "strategy/schemas/schemas.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/reader.h"
#include "support/files.h"

namespace loadwarden::strategy {
namespace {

namespace fs = std::filesystem;

// Each member of a schema in document order: its path and its exact text
// (objects as "{}", since their members follow on their own).
using Members = std::vector<std::pair<std::string, std::string>>;

// Walks the object depth first and appends each member before what lies inside it. With the prefix
// "properties.version", the member "ui": {"visible": false} gives "properties.version.ui" with
// "{}" and then "properties.version.ui.visible" with "false".
void flatten(const json::Value& object, const std::string& prefix, Members& out) {
  for (const auto& member : object.members()) {
    // At the root the prefix is empty, and a top-level name must not start with a dot.
    const std::string path = prefix.empty() ? member.name() : prefix + "." + member.name();
    const json::Value value = member.value();
    if (value.kind() == json::Kind::Object) {
      out.emplace_back(path, "{}");
      flatten(value, path, out);
    } else {
      // Raw text keeps the quotes of a string, so the string "false" and the literal false stay
      // different. Arrays land here too and are compared as one piece, blanks included.
      out.emplace_back(path, std::string(value.raw()));
    }
  }
}

// The published layout: two-space indentation, one member per line, `"name": value`,
// arrays on one line with a blank after each comma.
void render(const json::Value& value, int indent, std::string& out) {
  switch (value.kind()) {
    case json::Kind::Object: {
      out += "{";
      // Also tells afterwards whether there was any member: an empty object stays "{}" on one
      // line, without a break before the closing brace.
      bool first = true;
      for (const auto& member : value.members()) {
        out += first ? "\n" : ",\n";
        first = false;
        out.append(indent + 2, ' ');
        out += "\"" + std::string(member.rawName()) + "\": ";
        render(member.value(), indent + 2, out);
      }
      if (!first) {
        out += "\n";
        out.append(indent, ' ');
      }
      out += "}";
      return;
    }
    case json::Kind::Array: {
      out += "[";
      bool first = true;
      for (const auto& item : value.items()) {
        if (!first) out += ", ";
        first = false;
        // The indent is passed on unchanged because the items stay on the line of the array.
        render(item, indent, out);
      }
      out += "]";
      return;
    }
    default:
      // Strings, numbers and literals are copied as written, so the comparison with the rendered
      // text is about the blanks and line breaks around them, not their spelling.
      out += value.raw();
  }
}

// The document is pasted unquoted into the JSON file for the validator, so it has to be
// well-formed JSON even where the schema should reject it.
struct Example {
  const char* document;
  bool valid;
};

// The expectations for one schema. The strategy name is its key in StrategyParameterSchemas() and
// also names the temporary files.
struct SchemaCase {
  const char* strategy;
  Members members;
  std::vector<Example> examples;
};

// The "version" property, which both schemas have in the same wording and as the first of their
// properties.
const Members kVersionMembers = {
    {"properties.version", "{}"},
    {"properties.version.description", R"("Version of the configuration schema")"},
    {"properties.version.type", R"("string")"},
    {"properties.version.const", R"("1-0-0")"},
    {"properties.version.ui", "{}"},
    {"properties.version.ui.visible", "false"},
};

// Order matters, as the lists are compared element by element. The head therefore ends with
// "properties", the object that the members in the middle and the tail belong to.
Members join(Members head, const Members& middle, const Members& tail) {
  head.insert(head.end(), middle.begin(), middle.end());
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

const std::vector<SchemaCase>& schemaCases() {
  // Built at the first call, which comes from a running test, when kVersionMembers has already
  // been initialized. All tests share this one table.
  static const std::vector<SchemaCase> cases{
      {
          "EQUAL_DISTRIBUTION",
          join(
              {
                  {"$schema", R"("http://json-schema.org/draft-07/schema")"},
                  {"$id", R"("https://loadwarden.example/schemas/strategies/equaldistribution.json")"},
                  {"title", R"("Equal Distribution Strategy Parameters")"},
                  {"type", R"("object")"},
                  {"properties", "{}"},
              },
              kVersionMembers,
              {
                  {"properties.greenEnergyOnly", "{}"},
                  {"properties.greenEnergyOnly.type", R"("boolean")"},
                  {"properties.greenEnergyOnly.default", "false"},
                  {"properties.greenEnergyOnly.ui", "{}"},
                  {"properties.greenEnergyOnly.ui.i18n",
                   R"("sitegrid.strategyConfig.equalDistribution.greenEnergyOnly")"},
                  {"properties.priorityDevices", "{}"},
                  {"properties.priorityDevices.type", R"("object")"},
                  {"properties.priorityDevices.ui", "{}"},
                  {"properties.priorityDevices.ui.i18n",
                   R"("sitegrid.strategyConfig.equalDistribution.priorityDevices")"},
                  {"properties.priorityDevices.ui.controlType", R"("priorityList")"},
              }),
          {
              {"{}", true},
              {R"({"version": "1-0-0", "greenEnergyOnly": true, "priorityDevices": {"c1": 2, "c2": -1}})", true},
              // Neither required properties nor a ban on others.
              {R"({"greenEnergyOnly": false, "collectMetrics": true})", true},
              {R"({"version": "1-0-1"})", false},
              {R"({"greenEnergyOnly": "true"})", false},
              {R"({"priorityDevices": ["c1"]})", false},
              {"[]", false},
          },
      },
      {
          "DYNAMIC_CHARGE_MODE",
          join(
              {
                  {"$schema", R"("http://json-schema.org/draft-07/schema")"},
                  {"$id", R"("https://loadwarden.example/schemas/strategies/dynamicchargemode.json")"},
                  {"title", R"("Dynamic Charge Mode Strategy Parameters")"},
                  {"description", R"("")"},
                  {"type", R"("object")"},
                  {"properties", "{}"},
              },
              kVersionMembers,
              {
                  {"properties.defaultChargeMode", "{}"},
                  {"properties.defaultChargeMode.type", R"("string")"},
                  {"properties.defaultChargeMode.enum", R"(["local", "min_local", "now"])"},
                  {"properties.defaultChargeMode.default", R"("now")"},
                  {"properties.defaultChargeMode.ui", "{}"},
                  {"properties.defaultChargeMode.ui.i18n",
                   R"("sitegrid.strategyConfig.dynamicChargeMode.defaultChargeMode")"},
                  {"properties.collectMetrics", "{}"},
                  {"properties.collectMetrics.type", R"("boolean")"},
                  {"properties.collectMetrics.ui", "{}"},
                  {"properties.collectMetrics.ui.i18n", R"("sitegrid.strategyConfig.collectMetrics")"},
              }),
          {
              {"{}", true},
              // Valid without "defaultChargeMode"; the strategy then means "local", not the schema's default.
              {R"({"version": "1-0-0", "collectMetrics": true})", true},
              {R"({"defaultChargeMode": "local"})", true},
              {R"({"defaultChargeMode": "min_local"})", true},
              {R"({"defaultChargeMode": "now", "greenEnergyOnly": true})", true},
              // The strategy accepts "battery", the editors are not offered it.
              {R"({"defaultChargeMode": "battery"})", false},
              {R"({"defaultChargeMode": "NOW"})", false},
              {R"({"collectMetrics": 1})", false},
              {R"({"version": "1-0-0 "})", false},
          },
      },
  };
  return cases;
}

TEST(StrategyParameterSchemas, HoldExactlyTheConfigurableStrategies) {
  std::vector<std::string> names;
  for (const auto& [name, text] : StrategyParameterSchemas()) names.push_back(name);
  // The list is compared whole, so a schema added or removed fails here until the expectation
  // follows.
  EXPECT_EQ(names, (std::vector<std::string>{"DYNAMIC_CHARGE_MODE", "EQUAL_DISTRIBUTION"}));
  for (const SchemaCase& c : schemaCases()) {
    const auto found = FindStrategyParameterSchema(c.strategy);
    ASSERT_TRUE(found.has_value()) << c.strategy;
    // Compares addresses, not characters: the lookup has to hand out the very text the map holds,
    // and an equal copy elsewhere would fail.
    EXPECT_EQ(found->data(), StrategyParameterSchemas().at(c.strategy).data()) << c.strategy;
  }
}

TEST(StrategyParameterSchemas, OtherNamesHaveNoSchema) {
  // Names match exactly: another case or a trailing blank finds nothing.
  for (const char* name : {"DEMO", "", "equal_distribution", "EQUAL_DISTRIBUTION ", "Dynamic_Charge_Mode", "NOPE"}) {
    // The quotes make an empty name or a trailing blank visible in the message.
    EXPECT_FALSE(FindStrategyParameterSchema(name).has_value()) << '"' << name << '"';
  }
}

TEST(StrategyParameterSchemas, MembersAreTheDescribedOnesInTheirOrder) {
  for (const SchemaCase& c : schemaCases()) {
    SCOPED_TRACE(c.strategy);
    const std::string_view text = StrategyParameterSchemas().at(c.strategy);
    auto doc = json::Document::parse(text);
    // ASSERT rather than EXPECT, since the root is read next and exists only if the text was
    // parsed.
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    ASSERT_EQ(doc->root().kind(), json::Kind::Object);
    Members members;
    flatten(doc->root(), "", members);
    EXPECT_EQ(members, c.members);
  }
}

TEST(StrategyParameterSchemas, TextsHaveThePublishedLayout) {
  for (const SchemaCase& c : schemaCases()) {
    SCOPED_TRACE(c.strategy);
    const std::string_view text = StrategyParameterSchemas().at(c.strategy);
    auto doc = json::Document::parse(text);
    ASSERT_TRUE(doc.has_value()) << doc.error().message();
    std::string rendered;
    render(doc->root(), 0, rendered);
    // The text has to end with exactly one line break after the closing brace.
    rendered += "\n";
    EXPECT_EQ(text, rendered);
  }
}

// ---- a real draft-07 validator ------------------------------------------------

constexpr const char* kPython = "/usr/bin/python3";

// Makes one shell word of the text. Within single quotes only the quote itself is special, so it
// is written as: close, escaped quote, reopen. For example, it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (const char ch : text) {
    if (ch == '\'') {
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  return out + "'";
}

struct CommandResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string output;
};

// Runs the command through the shell and waits for it. The status stays -1 if the pipe cannot be
// opened or the shell is ended by a signal.
CommandResult runCommand(const std::string& command) {
  CommandResult run;
  // Standard error is merged into the output, so the validator's complaints show up in the failure
  // message.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[512];
  size_t n;
  while ((n = ::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  // Called only after the output has been read to its end; closing earlier could break off a
  // command that is still writing. The result is a wait status, from which the exit code has to be
  // extracted.
  const int raw = ::pclose(pipe);
  if (raw != -1 && WIFEXITED(raw)) run.status = WEXITSTATUS(raw);
  return run;
}

TEST(StrategyParameterSchemas, AreValidDraft07AndJudgeParametersAsDescribed) {
  if (::access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed; the schemas are not validated";
  // The script sits next to this source file.
  const fs::path script = fs::path(LW_TEST_SOURCE_DIR) / "strategy" / "schemas_validate.py";
  ASSERT_TRUE(fs::exists(script)) << script;

  loadwarden::testing::TempDir dir;
  for (const SchemaCase& c : schemaCases()) {
    SCOPED_TRACE(c.strategy);
    const fs::path schemaFile = dir.path() / (std::string(c.strategy) + ".schema.json");
    const fs::path examplesFile = dir.path() / (std::string(c.strategy) + ".examples.json");
    loadwarden::testing::writeFile(schemaFile, std::string(StrategyParameterSchemas().at(c.strategy)));
    std::string examples = "[";
    for (const Example& e : c.examples) {
      // A size of 1 means that only the opening bracket is there, so the first example gets no
      // comma.
      if (examples.size() > 1) examples += ",\n";
      examples += std::string(R"({"document": )") + e.document + R"(, "valid": )" + (e.valid ? "true" : "false") + "}";
    }
    examples += "]";
    loadwarden::testing::writeFile(examplesFile, examples);

    const CommandResult run = runCommand(std::string(kPython) + " " + shellQuoted(script.string()) + " " +
                               shellQuoted(schemaFile.string()) + " " + shellQuoted(examplesFile.string()));
    // Has to come before the check for 0, which would report the missing package as a failure. The
    // skip also leaves the loop, so no further schema is tried.
    if (run.status == 3) GTEST_SKIP() << "python3-jsonschema is not installed; the schemas are not validated";
    EXPECT_EQ(run.status, 0) << run.output;
  }
}

}  // namespace
}  // namespace loadwarden::strategy
