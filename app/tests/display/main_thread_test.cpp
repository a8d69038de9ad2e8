// The GTK platform's main thread, under an X server and a session bus
// (run_display_tests.sh): a job handed over once the loop has ended never
// runs on the thread that handed it over, and a tray handler that throws is
// logged while the tray goes on answering its items, pressed over the bus as
// a tray host presses them.
#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../support.hpp"
#include "corvane/app/platform/gtk.hpp"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Also the name on the session bus to which the calls below are sent.
const std::string kApplicationId = "dev.corvane.MainThreadTest";
// The menu's object path holds the application id with its dots turned into underscores, so the
// two constants have to change together.
const std::string kMenuPath = "/org/ayatana/NotificationItem/dev_corvane_MainThreadTest/Menu";
const fs::path kTrayIcon = fs::path(CORVANE_SOURCE_DIR) / "app" / "resources" / "corvane-tray.png";

std::unique_ptr<platform::Platform> make_platform() {
  return platform::gtk_platform({.application_id = kApplicationId, .name = "Corvane", .executable = "/bin/true"});
}

// The id of the tray menu's item labelled `label`, read over the bus; none
// while the menu is not there.
std::optional<int> item_id(GDBusConnection* bus, const std::string& label) {
  // An empty list of names asks for all properties. The "^as" format reads the array up to its
  // null, so that entry has to stay.
  const gchar* all_properties[] = {nullptr};
  // Asks for the tree from the root, 0, to its full depth, -1. Errors are not collected: a failed
  // call gives null, which the caller takes as a menu not there yet and asks again.
  GVariant* layout = g_dbus_connection_call_sync(bus, kApplicationId.c_str(), kMenuPath.c_str(),
                                                 "com.canonical.dbusmenu", "GetLayout",
                                                 g_variant_new("(ii^as)", 0, -1, all_properties), nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (layout == nullptr) return std::nullopt;
  std::optional<int> found;
  // The reply is a revision and then the root item, itself an id, its properties and its children;
  // hence index 1 here and 2 below.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children) && !found; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    GVariant* grandchildren = nullptr;
    // The "@" formats hand out new references, which are released at the end of each round, also
    // in the one that finds the item.
    g_variant_get(child, "(i@a{sv}@av)", &id, &properties, &grandchildren);
    const gchar* text = nullptr;
    // "&s" lends a pointer into properties, so the comparison has to come before their release.
    if (g_variant_lookup(properties, "label", "&s", &text) && text != nullptr && label == text) found = id;
    g_variant_unref(properties);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return found;
}

// Sends the event a tray host sends for a press. It returns with the bus answer and tells nothing
// of the handler, so the test waits on its counter.
void click(GDBusConnection* bus, int id) {
  GVariant* answer = g_dbus_connection_call_sync(
      bus, kApplicationId.c_str(), kMenuPath.c_str(), "com.canonical.dbusmenu", "Event",
      g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (answer != nullptr) g_variant_unref(answer);
}

TEST(MainThread, AJobHandedOverAfterTheLoopEndedIsDropped) {
  auto platform = make_platform();
  platform::Handlers handlers;
  // Quits as soon as the loop is ready, so run returns while the platform object still exists to
  // be handed a job.
  handlers.ready = [&](std::vector<std::string>) -> platform::Result<> {
    platform->quit();
    return {};
  };
  auto ran = platform->run(std::move(handlers), {});
  ASSERT_TRUE(ran) << ran.error().message;

  std::atomic<bool> ran_job = false;
  std::thread::id ran_on;
  std::thread::id handing_over;
  std::thread other([&] {
    handing_over = std::this_thread::get_id();
    platform->on_main([&] {
      ran_on = std::this_thread::get_id();
      ran_job = true;
    });
  });
  // The join orders the other thread's writes before the reads below, which the two plain thread
  // ids need.
  other.join();
  EXPECT_FALSE(ran_job) << (ran_on == handing_over ? "the job ran on the thread that handed it over"
                                                   : "the job ran with no loop");
  // Destroying the platform must not run a job that was kept either. It is done here, while the
  // variables the job refers to still exist.
  platform.reset();
  EXPECT_FALSE(ran_job);
}

TEST(MainThread, ATrayHandlerThatThrowsIsLoggedAndTheTrayStillAnswers) {
  testing::CapturedLog log;
  auto platform = make_platform();
  std::atomic<int> fine = 0;
  std::thread driver;
  std::optional<std::string> failed;
  platform::Handlers handlers;
  handlers.ready = [&](std::vector<std::string>) -> platform::Result<> {
    const platform::Menu menu{{.kind = platform::MenuEntry::Kind::item, .id = "boom", .label = "Boom"},
                              {.kind = platform::MenuEntry::Kind::item, .id = "fine", .label = "Fine"}};
    auto tray = platform->create_tray("tray", kTrayIcon, menu, [&](const std::string& item) {
      if (item == "boom") throw std::runtime_error("the handler broke");
      ++fine;
    });
    if (!tray) return tray;
    // The presses are blocking bus calls that the main loop has to answer, so they come from
    // another thread; made on the main thread they would hold up their own answer.
    driver = std::thread([&] {
      GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      std::optional<int> boom;
      std::optional<int> fine_id;
      // The menu may reach the bus some time after create_tray returns, so both ids are looked up
      // again until they are found.
      testing::eventually([&] {
        boom = item_id(bus, "Boom");
        fine_id = item_id(bus, "Fine");
        return boom && fine_id;
      });
      if (!boom || !fine_id) {
        failed = "the tray's menu never came on the bus";
      } else {
        // The throwing item goes first, so a count of 1 shows that the tray outlived the
        // exception. The second round expects 2 and shows that it does so again.
        click(bus, *boom);
        click(bus, *fine_id);
        if (!testing::eventually([&] { return fine == 1; })) failed = "the tray did not answer after the failure";
        click(bus, *boom);
        click(bus, *fine_id);
        if (!testing::eventually([&] { return fine == 2; })) failed = "the tray did not answer a second time";
      }
      if (bus != nullptr) g_object_unref(bus);
      // Reached on the failing paths too, since run would not return without it.
      platform->quit();
    });
    return {};
  };
  auto ran = platform->run(std::move(handlers), {});
  // The thread was never started if the tray could not be made. Joining comes before failed is
  // read, as the driver writes it without a lock.
  if (driver.joinable()) driver.join();
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(failed) << *failed;
  EXPECT_EQ(fine, 2);
  const std::string said = "error the tray's handler failed err=the handler broke\n";
  const auto text = log.text();
  // The second search starts one character past the first match, so it can only be met by another
  // line for the second press.
  const auto first = text.find(said);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(said, first + 1), std::string::npos) << "each failure is logged: " << text;
}

}  // namespace
}  // namespace corvane::app
