/*
 * Tests directive parsing and level lookup as plain functions, then the loggers themselves through
 * a sink that records what reaches it. The registry behind target, configure and set_sink belongs
 * to the whole process and keeps its loggers from one test to the next. A test therefore has to
 * set the sink and directives it depends on and cannot count on a fresh state.
 */
#include "corvane/log/log.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

namespace corvane::log {
namespace {

using spdlog::level::level_enum;

// Records each message as target, level and payload without the time, so whole lines can be
// compared. base_sink holds its mutex around sink_it_, but the tests read `lines` directly, so
// they must do so only when nothing is logging to it.
class Captured : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The message's views last only for the call, so their text is copied.
    lines.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + " " +
                    std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                    std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

TEST(LogDirectives, ReadsLevelsTargetsAndSetsAsideTheRest) {
  // "corvane_plug" has no level and so gets trace. "=x" lacks a target and a known level, "a=loud"
  // fails on both sides, and "b c" is neither a level nor a target; unreadable parts come back
  // trimmed.
  auto d = parse_directives(" info , corvane_core::store=debug,corvane_host=OFF,corvane_plug, =x,a=loud,b c ");
  EXPECT_EQ(d.entries, (std::vector<Directive>{
                           {"", level_enum::info},
                           {"corvane_core::store", level_enum::debug},
                           {"corvane_host", level_enum::off},
                           {"corvane_plug", level_enum::trace},
                       }));
  EXPECT_EQ(d.unreadable, (std::vector<std::string>{"=x", "a=loud", "b c"}));
}

// A level reads by the word the log labels its lines with ("warning") and by
// its short name ("warn"), in any case, alone or for a target.
TEST(LogDirectives, ALevelReadsByItsLinesLabelAndItsShortName) {
  struct Case {
    const char* word;
    level_enum level;
  } cases[] = {
      {"trace", level_enum::trace}, {"debug", level_enum::debug},   {"info", level_enum::info},
      {"warn", level_enum::warn},   {"warning", level_enum::warn},  {"WARNING", level_enum::warn},
      {"error", level_enum::err},   {"off", level_enum::off},
  };
  for (const Case& c : cases) {
    const auto alone = parse_directives(c.word);
    EXPECT_EQ(alone.entries, (std::vector<Directive>{{"", c.level}})) << c.word;
    EXPECT_TRUE(alone.unreadable.empty()) << c.word;
    const auto targeted = parse_directives(std::string("corvane_host=") + c.word);
    EXPECT_EQ(targeted.entries, (std::vector<Directive>{{"corvane_host", c.level}})) << c.word;
  }
  for (const level_enum level : {level_enum::trace, level_enum::debug, level_enum::info, level_enum::warn,
                                 level_enum::err}) {
    // Takes the label from spdlog and not from a literal, so the test fails if the library's words
    // and those the parser knows drift apart.
    const std::string label(spdlog::level::to_string_view(level).data(), spdlog::level::to_string_view(level).size());
    EXPECT_EQ(parse_directives(label).entries, (std::vector<Directive>{{"", level}})) << label;
  }
}

TEST(LogDirectives, LongestTargetWinsAndCoversOnlyWholeSegments) {
  // "corvane_core::store::replay" lies below both targets and takes error from the longer one;
  // "corvane_core_extra" lies below neither and falls back to the default, warn.
  auto d = parse_directives("warn,corvane_core=debug,corvane_core::store=error");
  struct Case {
    const char* target;
    level_enum level;
  } cases[] = {
      {"corvane_core::store", level_enum::err},
      {"corvane_core::store::replay", level_enum::err},
      {"corvane_core::log", level_enum::debug},
      {"corvane_core", level_enum::debug},
      {"corvane_core_extra", level_enum::warn},
      {"corvane_host::hub", level_enum::warn},
  };
  for (const auto& c : cases) EXPECT_EQ(level_for(d, c.target), c.level) << c.target;
  // An empty list has no default entry, so info applies. The lookup does not check the name: "x"
  // could not be written as a target in a list.
  EXPECT_EQ(level_for(parse_directives(""), "x"), level_enum::info);
}

TEST(LogTargets, FollowDirectivesAndReportUnreadableOnesOnce) {
  auto sink = std::make_shared<Captured>();
  set_sink(sink);
  // This one reference is used across all the configure calls below, which shows that they
  // re-level the existing logger and do not replace it.
  auto& store = target("corvane_core::store");
  EXPECT_EQ(&store, &target("corvane_core::store"));

  configure("info,corvane_core::store=debug");
  store.debug("replayed the log events={}", 3);
  target("corvane_host::hub").debug("not shown");
  target("corvane_host::hub").info("shown");

  // One part that does not read leaves the whole filter at info.
  configure("corvane_core::store=debug,nonsense=loud,debug,b c");
  store.debug("not shown: the store's directive went with the rest");
  target("corvane_host::hub").debug("not shown: nor the default's");
  store.info("shown at info");

  configure("error");
  // The list "error" reads whole, so configure reports nothing, and a warning lies below that
  // level.
  store.warn("not shown either");

  // Detaches the recording sink from the loggers; the local pointer keeps its lines for the
  // comparison.
  set_sink(nullptr);
  // The report joins just the two unreadable parts, "nonsense=loud" and "b c", and leaves out the
  // "debug" that stood between them.
  EXPECT_EQ(sink->lines, (std::vector<std::string>{
                             "corvane_core::store debug replayed the log events=3",
                             "corvane_host::hub info shown",
                             "corvane::log warning ignored the log directives, since some do not read; logging at "
                             "info unreadable=nonsense=loud,b c",
                             "corvane_core::store info shown at info",
                         }));
}

// Any list with a part that does not read, whatever its kind and wherever
// it stands, counts as "info" whole and says so once.
TEST(LogTargets, AListWithAPartThatDoesNotReadIsInfoWhole) {
  struct Case {
    const char* list;
    level_enum level;  // of corvane_host::hub
    // nullptr when the whole list reads, in which case nothing at all may be logged.
    const char* unreadable;
  };
  const Case cases[] = {
      {"debug", level_enum::debug, nullptr},
      {"corvane_host=debug", level_enum::debug, nullptr},
      {"corvane_host", level_enum::trace, nullptr},
      {"nonsense,debug", level_enum::info, "nonsense"},
      {"debug,nonsense", level_enum::info, "nonsense"},
      {"verbose", level_enum::info, "verbose"},
      {"debug,bogus=zz", level_enum::info, "bogus=zz"},
      {"debug,bogus=debug", level_enum::info, "bogus=debug"},
      {"debug,corvanex=debug", level_enum::info, "corvanex=debug"},
  };
  for (const Case& c : cases) {
    auto sink = std::make_shared<Captured>();
    // Must come before configure, which sends its report while it runs. A new sink for each case
    // keeps earlier reports out of the comparison.
    set_sink(sink);
    configure(c.list);
    // Asks for the level and logs nothing, so a report from configure is the only line that can
    // reach the sink.
    const level_enum level = target("corvane_host::hub").level();
    set_sink(nullptr);
    EXPECT_EQ(level, c.level) << c.list;
    std::vector<std::string> expected;
    if (c.unreadable) {
      expected.push_back(std::string("corvane::log warning ignored the log directives, since some do not read; ") +
                         "logging at info unreadable=" + c.unreadable);
    }
    EXPECT_EQ(sink->lines, expected) << c.list;
  }
  // The last case's directives would otherwise stay in force for whatever runs next in this
  // process.
  configure("info");
}

TEST(LogTargets, EnvironmentDefaultsToInfo) {
  ::unsetenv("CORVANE_LOG");
  configure_from_env();
  EXPECT_EQ(target("corvane_x").level(), level_enum::info);
  ::setenv("CORVANE_LOG", "corvane_x=trace", 1);
  configure_from_env();
  // The logger exists since the check above, so this shows a variable's new value reaching an
  // existing logger, once configure_from_env is called again.
  EXPECT_EQ(target("corvane_x").level(), level_enum::trace);
  ::unsetenv("CORVANE_LOG");
  // Unsetting the variable changes no level by itself; this call puts the filter back to info.
  configure("info");
}

}  // namespace
}  // namespace corvane::log
