#include "corvane/app/keychain.hpp"

#include <functional>
#include <memory>
#include <string>

#include <libsecret/secret.h>

#include "corvane/json/utf8.hpp"
#include "corvane/log/log.hpp"

namespace corvane::app::bearer {

namespace {

// The items' schema: which attributes an item of ours has.
const SecretSchema* schema() {
  static const SecretSchema bearers = {
      "dev.corvane.Bearer",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &bearers;
}

struct TableDeleter {
  void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, TableDeleter>;

Attributes attributes_of(std::string_view router) {
  Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strndup(Keychain::kService.data(), Keychain::kService.size()));
  g_hash_table_insert(table.get(), g_strdup("account"), g_strndup(router.data(), router.size()));
  return table;
}

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorDeleter>;

// One asynchronous libsecret call, on a main context of its own that this thread iterates
// until the call answers. Past the limit the call is cancelled; libsecret then answers it
// as cancelled. Held by shared pointer: should libsecret never answer even then, the call
// is let go, and what its callback would touch stays alive with it.
struct Call {
  GMainContext* context = g_main_context_new();
  GCancellable* cancellable = g_cancellable_new();
  GAsyncResult* result = nullptr;
  bool timed_out = false;

  ~Call() {
    if (result) g_object_unref(result);
    g_object_unref(cancellable);
    g_main_context_unref(context);
  }

  static void answered(GObject*, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<std::shared_ptr<Call>*>(data);
    (*call)->result = G_ASYNC_RESULT(g_object_ref(result));
    delete call;
  }
  static gboolean ran_out(gpointer data) {
    auto* call = static_cast<Call*>(data);
    call->timed_out = true;
    g_cancellable_cancel(call->cancellable);
    return G_SOURCE_REMOVE;
  }
};

using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

// Runs `start` to its answer, or to `limit` and a little beyond for the cancelled answer.
// None when libsecret gave no answer at all.
std::shared_ptr<Call> call_within(const Start& start, std::chrono::milliseconds limit) {
  auto call = std::make_shared<Call>();
  g_main_context_push_thread_default(call->context);
  start(call->cancellable, &Call::answered, new std::shared_ptr<Call>(call));
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(timer, &Call::ran_out, call.get(), nullptr);
  g_source_attach(timer, call->context);
  // After the limit, the cancelled answer gets a second of its own.
  GSource* beyond = nullptr;
  while (!call->result) {
    if (call->timed_out && !beyond) {
      beyond = g_timeout_source_new(1000);
      g_source_set_callback(beyond, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(beyond, call->context);
    }
    g_main_context_iteration(call->context, TRUE);
    if (beyond && g_source_is_destroyed(beyond)) break;
  }
  g_source_destroy(timer);
  g_source_unref(timer);
  if (beyond) {
    g_source_destroy(beyond);
    g_source_unref(beyond);
  }
  g_main_context_pop_thread_default(call->context);
  if (!call->result) return nullptr;
  return call;
}

std::string seconds(std::chrono::milliseconds limit) {
  const auto whole = limit.count() / 1000;
  const auto tenths = (limit.count() % 1000) / 100;
  return std::to_string(whole) + (tenths ? "." + std::to_string(tenths) : std::string()) + " s";
}

// What to say of a failed call.
std::string explanation(const Call* call, const GError* error, std::chrono::milliseconds limit) {
  if (!call || call->timed_out) return "the Secret Service did not answer within " + seconds(limit);
  if (!error) return "the Secret Service gave no reason";
  const bool no_service = error->domain == G_DBUS_ERROR &&
                          (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER);
  const bool no_bus = error->domain == G_IO_ERROR || (error->domain == G_DBUS_ERROR && error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED);
  if (no_service) return std::string("no Secret Service answers on this session's bus (") + error->message + ")";
  if (no_bus) return std::string("there is no session bus to reach a Secret Service on (") + error->message + ")";
  return error->message;
}

// A read that failed counts as no bearer, and is said as a failure.
void unread(const std::string& why) {
  log::target("corvane_app::keychain").warn("the keychain could not be read err={}", why);
}

}  // namespace

std::expected<void, BearerError> Keychain::keep(std::string_view router, const Bearer& bearer) {
  const auto attributes = attributes_of(router);
  const std::string label = "Corvane sign-in for " + std::string(router);
  // The bearer's bytes with their length: as a C string, it would end at a NUL.
  const std::string& text = bearer.text();
  const std::unique_ptr<SecretValue, decltype(&secret_value_unref)> value(
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"), &secret_value_unref);
  auto call = call_within(
      [&](GCancellable* cancellable, GAsyncReadyCallback answered, gpointer data) {
        secret_password_storev_binary(schema(), attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                      cancellable, answered, data);
      },
      limit_);
  GError* raw = nullptr;
  const bool kept = call && !call->timed_out && secret_password_store_finish(call->result, &raw);
  const Error error(raw);
  if (kept) return {};
  return std::unexpected(BearerError{explanation(call.get(), error.get(), limit_)});
}

std::optional<Bearer> Keychain::read(std::string_view router) {
  const auto attributes = attributes_of(router);
  auto call = call_within(
      [&](GCancellable* cancellable, GAsyncReadyCallback answered, gpointer data) {
        secret_password_lookupv(schema(), attributes.get(), cancellable, answered, data);
      },
      limit_);
  if (!call || call->timed_out) {
    unread(explanation(call.get(), nullptr, limit_));
    return std::nullopt;
  }
  GError* raw = nullptr;
  SecretValue* value = secret_password_lookup_binary_finish(call->result, &raw);
  const Error error(raw);
  // No item answers no value and no error.
  if (error) unread(explanation(call.get(), error.get(), limit_));
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string text(bytes, length);
  secret_value_unref(value);
  if (!json::is_valid_utf8(text)) return std::nullopt;
  return Bearer(std::move(text));
}

std::expected<void, BearerError> Keychain::forget(std::string_view router) {
  const auto attributes = attributes_of(router);
  auto call = call_within(
      [&](GCancellable* cancellable, GAsyncReadyCallback answered, gpointer data) {
        secret_password_clearv(schema(), attributes.get(), cancellable, answered, data);
      },
      limit_);
  GError* raw = nullptr;
  const bool answered = call && !call->timed_out;
  if (answered) secret_password_clear_finish(call->result, &raw);
  const Error error(raw);
  if (answered && !error) return {};
  return std::unexpected(BearerError{explanation(call.get(), error.get(), limit_)});
}

}  // namespace corvane::app::bearer
