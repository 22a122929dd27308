/*
 * Stores, looks up and clears one password per service and user pair through libsecret's
 * synchronous calls under one static schema, always with the same two attributes. take_message
 * turns each GError into text and frees it. Failures report Unavailable, and a lookup that finds
 * nothing reports NotFound.
 */
#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include "platform/texts.h"

namespace ormel {
namespace {

const SecretSchema* ormel_schema() {
  // SECRET_SCHEMA_DONT_MATCH_NAME makes lookups and removals match items by their attributes
  // alone, whatever schema name they carry; the null entry ends the attribute list.
  static const SecretSchema schema = {
      "se.ormel.mail.Password",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_message(GError* error) {
  std::string m = error && error->message ? error->message : UNKNOWN_CAUSE_TEXT;
  if (error) g_error_free(error);
  return m;
}

}  // namespace

CredentialStore::WriteResult SecretServiceStore::store(const std::string& service,
                                                       const std::string& account,
                                                       const std::string& secret) {
  GError* error = nullptr;
  std::string label = std::string("Ormel: ") + account;
  // An item with the same attributes already in the collection is updated rather than doubled; the
  // label is what keyring managers show.
  gboolean ok = secret_password_store_sync(ormel_schema(), SECRET_COLLECTION_DEFAULT,
                                           label.c_str(), secret.c_str(), nullptr, &error,
                                           "service", service.c_str(), "user", account.c_str(),
                                           nullptr);
  if (!ok) return {Outcome::Unavailable, take_message(error)};
  return {};
}

CredentialStore::ReadResult SecretServiceStore::read(const std::string& service,
                                                     const std::string& account) {
  GError* error = nullptr;
  gchar* pw = secret_password_lookup_sync(ormel_schema(), nullptr, &error, "service",
                                          service.c_str(), "user", account.c_str(), nullptr);
  // The error is checked before the result, because a failed lookup and one that found no item
  // both give null.
  if (error) return {Outcome::Unavailable, {}, take_message(error)};
  if (!pw) return {Outcome::NotFound, {}, "ingen sparad uppgift"};
  std::string out(pw);
  secret_password_free(pw);
  return {Outcome::Ok, std::move(out), {}};
}

CredentialStore::WriteResult SecretServiceStore::remove(const std::string& service,
                                                        const std::string& account) {
  GError* error = nullptr;
  // The return value is not needed: false without an error only means nothing matched, which
  // counts as removed.
  secret_password_clear_sync(ormel_schema(), nullptr, &error, "service", service.c_str(), "user",
                             account.c_str(), nullptr);
  if (error) return {Outcome::Unavailable, take_message(error)};
  return {};
}

}  // namespace ormel
