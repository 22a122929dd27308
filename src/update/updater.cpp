#include "update/updater.h"

#include "core/events.h"
#include "outbox/flush.h"
#include "state/app_state.h"
#include "update/progress.h"
#include "update/replace.h"
#include "update/texts.h"
#include "update/version.h"
#include "util/utf8_text.h"

#ifndef ORMEL_UPDATE_ENDPOINT
#define ORMEL_UPDATE_ENDPOINT ""
#endif
#ifndef ORMEL_UPDATE_PUBLIC_KEY
#define ORMEL_UPDATE_PUBLIC_KEY ""
#endif

namespace ormel {
namespace {

constexpr std::string_view MANIFEST_NAME = "/latest.json";

std::mutex installed_mu;
std::shared_ptr<Updater> installed;

// The endpoint must be an https address of a manifest.
bool endpoint_usable(const std::string& url) {
  return is_https_url(url) && url.size() > MANIFEST_NAME.size() &&
         url.compare(url.size() - MANIFEST_NAME.size(), MANIFEST_NAME.size(), MANIFEST_NAME) == 0;
}

// The publisher signs the version with the program ("ormel 1.0.19" as the trusted comment):
// a manifest can offer a signed file only as the version it was signed as. The offered
// version is newer than the running one, so the signed one is too.
Fallible<bool> signed_as_offered(const MinisignKey& key, const Manifest& manifest) {
  if (auto v = verify_trusted_comment(key, manifest.signature); !v) return v;
  auto signed_version = version_in_label(manifest.signature.trusted_comment);
  if (!signed_version) return UpdateFault{"signature: the trusted comment names no version"};
  if (compare_versions(*signed_version, manifest.version) != 0)
    return UpdateFault{"signature: signed as " + *signed_version + ", offered as " +
                       manifest.version};
  return true;
}

}  // namespace

UpdateSettings build_update_settings(std::string current_version) {
  UpdateSettings s;
  s.endpoint = ORMEL_UPDATE_ENDPOINT;
  s.public_key = ORMEL_UPDATE_PUBLIC_KEY;
  s.current_version = std::move(current_version);
  return s;
}

Json UpdateInfo::to_json() const {
  Json j = Json::object();
  j["version"] = version;
  j["current"] = current;
  j["notes"] = notes;
  return j;
}

Updater::Updater(UpdateSettings settings, std::shared_ptr<ProcessSide> process)
    : settings_(std::move(settings)), process_(std::move(process)) {}

Result<std::optional<UpdateInfo>> Updater::check_update() {
  // 1. The updater's own settings.
  auto key = read_minisign_key(settings_.public_key);
  if (!key) return CommandError::other(fill_text(UPDATE_SETUP_FAILED_MESSAGE, {key.error().cause}));
  if (!endpoint_usable(settings_.endpoint))
    return CommandError::other(fill_text(UPDATE_SETUP_FAILED_MESSAGE, {"endpoint"}));
  if (!compare_versions(settings_.current_version, "0"))
    return CommandError::other(fill_text(UPDATE_SETUP_FAILED_MESSAGE, {"version"}));
  // A program the user cannot replace (a system package) is updated by its package manager.
  if (!process_ || !can_replace(process_->executable())) return std::optional<UpdateInfo>();

  // 2, 3. Any failure of the check is silent; the next start tries again.
  auto body = fetch_https(settings_.endpoint, settings_.check_limits);
  if (!body) return std::optional<UpdateInfo>();
  auto manifest = read_manifest(*body);
  if (!manifest) return std::optional<UpdateInfo>();
  auto order = compare_versions(manifest->version, settings_.current_version);
  if (!order || *order <= 0) return std::optional<UpdateInfo>();
  // A version that was put in place here and taken back (its start never got through) would
  // be installed and taken back at every start: only a newer one is offered.
  if (auto back = taken_back_version(process_->executable())) {
    auto past = compare_versions(manifest->version, *back);
    if (!past || *past <= 0) return std::optional<UpdateInfo>();
  }
  if (!signed_as_offered(*key, *manifest)) return std::optional<UpdateInfo>();

  // 4. Hold the offer, dropping an older one.
  UpdateInfo info{manifest->version, settings_.current_version,
                  trim_white_space(manifest->notes)};
  {
    std::lock_guard lock(pending_mu_);
    pending_ = Offer{std::move(*manifest), *key};
  }
  return std::optional<UpdateInfo>(std::move(info));
}

Status Updater::install_update(const std::shared_ptr<AppState>& state) {
  // 1. Take the offer; a new check is needed before another attempt.
  std::optional<Offer> offer;
  {
    std::lock_guard lock(pending_mu_);
    offer.swap(pending_);
  }
  if (!offer) return CommandError::other(NO_UPDATE_MESSAGE);

  // 2. The download, with progress for the page.
  ProgressGate gate;
  auto progress = [&](uint64_t done, uint64_t total) {
    if (state && state->events) {
      emit_event(*state->events, event::UPDATE_PROGRESS, Json{{"done", done}, {"total", total}});
    }
  };
  uint64_t last_total = 0;
  auto bytes = fetch_https(offer->manifest.url, settings_.download_limits,
                           [&](uint64_t done, uint64_t total) {
                             last_total = total;
                             if (gate.should_send(done, total, ProgressGate::Clock::now()))
                               progress(done, total);
                           });
  if (!bytes)
    return CommandError::other(fill_text(UPDATE_DOWNLOAD_FAILED_MESSAGE, {bytes.error().cause}));
  if (gate.should_send_last(bytes->size())) progress(bytes->size(), last_total);

  // 3. The signature, at the end of the stream.
  if (auto v = verify_minisign(offer->key, offer->manifest.signature, *bytes); !v)
    return CommandError::other(fill_text(UPDATE_DOWNLOAD_FAILED_MESSAGE, {v.error().cause}));

  // 4. Mail and operations waiting in the queues go out first, as far as 20 s allow, and a
  // reply to a message's end that is awaited is waited for as the quit does.
  if (state) flush_before_install(state, settings_.flush_limit);

  // 5. Written beside the program, checked once more as it lies on the disk (the signature,
  // and that it runs here as the offered version), renamed over the program, the previous one
  // kept beside it, and started.
  std::filesystem::path program = process_->executable();
  auto check_again = [&](std::string_view written,
                         const std::filesystem::path& file) -> Fallible<bool> {
    if (auto v = verify_minisign(offer->key, offer->manifest.signature, written); !v) return v;
    return check_program_version(file, offer->manifest.version, settings_.program_check_limit);
  };
  if (auto r = replace_file(program, *bytes, check_again); !r)
    return CommandError::other(fill_text(UPDATE_INSTALL_FAILED_MESSAGE, {r.error().cause}));
  if (auto started = process_->start_in_place(program, process_->arguments()); !started) {
    // This run goes on, with the previous program back in place for the next start.
    std::string cause = started.error().cause;
    if (auto back = restore_previous(program); !back) cause += "; " + back.error().cause;
    return CommandError::other(fill_text(UPDATE_INSTALL_FAILED_MESSAGE, {cause}));
  }
  // 6. The process side did not end this run.
  return {};
}

void flush_before_install(const std::shared_ptr<AppState>& state,
                          std::chrono::milliseconds limit) {
  flush_and_wait(state, real_flush_wait(limit.count()));
}

void install_updater(std::shared_ptr<Updater> updater) {
  std::lock_guard lock(installed_mu);
  installed = std::move(updater);
}

std::shared_ptr<Updater> installed_updater() {
  std::lock_guard lock(installed_mu);
  return installed;
}

}  // namespace ormel
