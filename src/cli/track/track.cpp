#include "cli/track/track.h"

#include <array>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "analysis/engine.h"
#include "cli/clock.h"
#include "cli/definition.h"
#include "cli/fetch.h"
#include "cli/http_client.h"
#include "cli/io.h"
#include "cli/os_error.h"
#include "cli/resolver.h"
#include "cli/track/change_reports.h"
#include "cli/track/leaderboard.h"
#include "cli/track/site_list.h"
#include "cli/track/snapshot.h"
#include "cli/signals.h"
#include "cli/stop_report.h"
#include "cli/workers.h"
#include "cli/rules_file.h"
#include "cli/run_lock.h"
#include "diff/diff_text.h"
#include "diff/report_diff.h"
#include "model/options.h"
#include "url/url_util.h"
#include "util/unicode.h"

namespace korvex::cli {

namespace fs = std::filesystem;

// Not the engine's looks_like_html (core/url/url_util.cpp), on purpose: this
// decides whether a fetched answer may replace a site's stored snapshot, so
// it believes a text/html Content-Type and looks only at the first bytes,
// and a data folder's snapshots stay kept or replaced as they were. The
// engine's test judges a text alone (a local file has no header) and reads
// past leading white space and an XML prolog, as a crawler would.
bool is_html_answer(const FetchInfo& fetch) {
  if (fetch.content_type && unicode::ascii_lower(*fetch.content_type).find("text/html") != std::string::npos)
    return true;
  return unicode::starts_with_ignore_ascii_case(fetch.text, "<!doctype html") ||
         unicode::starts_with_ignore_ascii_case(fetch.text, "<html");
}

namespace {

// The domain left-aligned in 32 characters (never cut), as the status lines
// show it.
std::string padded(std::string_view domain) {
  std::string out(domain);
  const std::size_t chars = unicode::char_count(domain);
  if (chars < 32) out.append(32 - chars, ' ');
  return out;
}

// The sites still to fetch and the outcome of each, one slot per enabled site.
// After a stop signal no site is handed out.
struct FetchPhase {
  explicit FetchPhase(const StopSignals& s) : signals(s) {}
  const StopSignals& signals;
  struct Item {
    std::size_t slot;
    std::string domain;
  };
  std::mutex cursor_mu;
  std::size_t next = 0;
  std::vector<Item> items;

  std::mutex slots_mu;
  std::vector<std::optional<Result<FetchInfo>>> slots;
  // Why a slot stayed empty: the failure on this side that stopped the
  // worker fetching it (empty when no worker was left to take it).
  std::vector<std::string> not_fetched;
  // The sites this machine failed (no name server could be reached, no
  // socket could be had), and the first reason, said once at the end.
  std::vector<char> lost_to_machine;
  std::optional<std::string> machine_reason;
  std::size_t machine_losses = 0;
  // The site's worker stopped on a failure the TLS library keeps: said
  // whole for the first such site, shortly for the others.
  std::vector<char> kept;

  std::optional<Item> take() {
    std::lock_guard lock(cursor_mu);
    if (next >= items.size() || signals.received() != 0) return std::nullopt;
    return items[next++];
  }
  void store(std::size_t slot, Result<FetchInfo> outcome) {
    std::lock_guard lock(slots_mu);
    slots[slot].emplace(std::move(outcome));
  }
  void lose_to_machine(std::size_t slot, const MachineFailure& failure) noexcept {
    std::lock_guard lock(slots_mu);
    lost_to_machine[slot] = 1;
    ++machine_losses;
    if (machine_reason) return;
    try {
      machine_reason.emplace(failure.what());
    } catch (const std::bad_alloc&) {
    }
  }
  void lose(std::size_t slot, const std::exception_ptr& failure) {
    std::lock_guard lock(slots_mu);
    try {
      std::rethrow_exception(failure);
    } catch (const TlsUnusable& e) {
      kept[slot] = true;
      try {
        not_fetched[slot] = e.what();
      } catch (...) {
      }
    } catch (const std::bad_alloc&) {
      not_fetched[slot] = "out of memory";
    } catch (const std::exception& e) {
      try {
        not_fetched[slot] = e.what();
      } catch (...) {
      }
    } catch (...) {
      not_fetched[slot] = "unknown error";
    }
  }
};

// A failure on this side (exhausted memory, the CA store, a broken
// invariant) stops the worker; the site in its hands is not fetched, and is
// never taken for the site's failure.
void track_fetch_worker(FetchPhase& phase, const TrackFetchMaker& make_fetch, std::string user_agent) {
  const TrackFetch fetch = make_fetch(user_agent);
  while (auto item = phase.take()) {
    Result<FetchInfo> outcome = make_error("");
    try {
      outcome = fetch("https://" + item->domain);
    } catch (const MachineFailure& e) {
      // This machine failed the request: the site is not fetched, and the
      // worker goes on (a name server may come back); the reason is said
      // once, at the end.
      phase.lose_to_machine(item->slot, e);
      continue;
    } catch (...) {
      phase.lose(item->slot, std::current_exception());
      throw;
    }
    // Stopped at once: the fetch may have been cut short, and nothing of
    // the run is processed.
    if (phase.signals.at_once() != 0) break;
    // A stop kept a redirect hop or the "www." retry from starting: the
    // site is not done, and its failure would blame it.
    if (!outcome && stopped_failure(outcome.error())) break;
    phase.store(item->slot, std::move(outcome));
  }
}

Analysis audit_snapshot_text(std::string_view text, const std::string& base, const CompiledConfigPtr& config,
                             const LocalePtr& locale, const std::function<std::string()>& now) {
  Options options;
  options.site_url = base + "/robots.txt";
  options.now = now();
  return run_audit(text, options, config, locale);
}

struct TrackChange {
  SiteEntry site;
  ReportDiff diff;
};

}  // namespace

Result<int> run_track(const TrackRun& run, const TrackFetchMaker& make_fetch, const WebhookPost& post) {
  // From here on Ctrl-C and SIGTERM stop the run between whole sites.
  const StopSignals signals(StopRule::after_work_in_flight);
  // A failure of the start, or the stop that cut one of its waits short.
  const auto failed_start = [&](std::string message) -> Result<int> {
    if (const int signal_number = signals.received(); signal_number != 0) return report_stop(signal_number);
    return make_error(std::move(message));
  };

  // The data folder is held for the whole run, before anything else: a
  // second run over it ends here, having read, written, removed and posted
  // nothing. A dry run holds it too: it reads the snapshots and posts the
  // changes, which a run beside it would post again. A dry run makes no
  // folder; where there is none it has nothing to read.
  // An output that is an input, or another output, would destroy it:
  // refused before anything is touched, the data folder included.
  std::vector<FileRole> roles{{run.config, run.config, false}};
  if (run.rules) roles.push_back({*run.rules, *run.rules, false});
  for (const std::optional<std::string>* out : {&run.summary_out, &run.social_out, &run.changed_out})
    if (*out) roles.push_back({**out, **out, true});
  if (auto distinct = refuse_shared_files(roles); !distinct) return make_error(distinct.error());

  auto data_folder = DataFolder::hold(run.data_dir, !run.dry_run);
  if (!data_folder) return make_error(data_folder.error());
  const int data = data_folder->fd();
  // The outputs, each held by its folder from before any fetch to its write:
  // --social-out, --summary-out, --changed-out, those given.
  std::optional<HeldOutput> held_social, held_summary, held_changed;
  // A run that never starts (a bad site list, an output that cannot be
  // written, a stop while loading) leaves no folder that it made: the
  // outputs' first, which may be in the data folder, then the data folder.
  struct RemoveUnlessStarted {
    DataFolder& folder;
    std::array<std::optional<HeldOutput>*, 3> outputs;
    bool started = false;
    ~RemoveUnlessStarted() {
      if (started) return;
      for (auto it = outputs.rbegin(); it != outputs.rend(); ++it)
        if (**it) remove_made_folders((**it)->made);
      folder.remove_made();
    }
  } never_started{*data_folder, {&held_social, &held_summary, &held_changed}};

  std::optional<std::vector<SiteEntry>> sites;
  CompiledConfigPtr config;
  {
    // Until the workers start no site is in flight: a stop ends the wait for
    // a site list that does not come (a FIFO no one writes) at once.
    const NothingInFlight starting;
    auto list_text = read_text_file(run.config);
    if (!list_text) return failed_start(run.config + ": " + list_text.error());
    auto parsed = parse_site_list(*list_text);
    if (!parsed) return make_error(run.config + ": " + parsed.error());
    sites = std::move(*parsed);

    auto loaded = load_rules_file(run.rules);
    if (!loaded) return failed_start(loaded.error());
    config = *loaded;
  }
  // The data folder's own files, and the folder itself, are the run's too:
  // an output that names one, by any name, would overwrite it or be
  // overwritten by it, and is refused before anything is fetched or
  // written.
  std::vector<FileRole> kept_roles;  // what no output may be: the store's and the inputs'
  if (data >= 0) {
    std::vector<std::string> listed;
    for (const SiteEntry& s : *sites)
      if (is_trackable_domain(s.domain)) listed.push_back(s.domain);
    kept_roles = store_roles(data, run.data_dir, listed);
    kept_roles.push_back({run.data_dir, ".", true, data, true});
    std::vector<FileRole> with_store = kept_roles;
    with_store.insert(with_store.end(), roles.begin(), roles.end());
    if (auto distinct = refuse_shared_files(with_store); !distinct) return make_error(distinct.error());
  }
  for (const FileRole& role : roles)
    if (!role.output) kept_roles.push_back(role);
  // Every output is walked once, here, before any request or webhook: its
  // folders made where the path asks for them, its folder held, and the
  // file checked where it will be written, so that an output that cannot
  // be written fails the run with nothing fetched or posted, and nothing
  // renamed or swapped on its path meanwhile sends it elsewhere.
  std::vector<FileRole> output_roles;
  for (const auto& [path, held] : {std::pair{&run.social_out, &held_social}, std::pair{&run.summary_out, &held_summary},
                                   std::pair{&run.changed_out, &held_changed}}) {
    if (!*path) continue;
    auto h = hold_output(**path, true);
    if (!h) return make_error(h.error());
    held->emplace(std::move(*h));
    output_roles.push_back((*held)->role());
  }
  if (auto distinct = refuse_clash(output_roles, kept_roles); !distinct) return make_error(distinct.error());
  for (const std::optional<HeldOutput>* held : {&held_social, &held_summary, &held_changed})
    if (*held)
      if (auto fits = check_held_output(**held); !fits) return make_error(fits.error());
  if (const int signal_number = signals.received(); signal_number != 0) return report_stop(signal_number);
  // A webhook address is checked before any fetch: one without its scheme
  // would go out as plain HTTP, its token in clear.
  if (run.webhook && !is_http_url(*run.webhook))
    return make_error("--webhook: " + std::string(kWebhookWithoutScheme));
  const LocalePtr locale = std::make_shared<const Locale>(default_locale());

  std::vector<std::string> ai_names;
  for (const Crawler& c : config->config.crawlers.list) {
    for (const std::string& cat : config->config.crawlers.ai_categories)
      if (cat == c.category) {
        ai_names.push_back(c.name);
        break;
      }
  }

  std::vector<SiteEntry> enabled;
  for (SiteEntry& s : *sites)
    if (s.enabled) enabled.push_back(std::move(s));
  write_stream(run.err,
               "tracking " + std::to_string(enabled.size()) + " domain(s)" + (run.dry_run ? " (dry run)" : "") + "\n");

  const std::string user_agent = config->config.crawlers.bot_ua.value_or(config->config.crawlers.browser_ua);

  // What a killed run left half written goes first; a dry run leaves the
  // data directory as it is.
  if (!run.dry_run) remove_staged_leftovers(data);
  // A README.md that could not be replaced (a FIFO, a device, a link) fails
  // the run before any webhook tells of a change it would then never store.
  if (!run.dry_run)
    if (auto r = check_readme(data, run.data_dir); !r) return make_error(r.error());

  // Fetch phase. A domain that is no host name is never fetched: its slot
  // holds the refusal from the start.
  FetchPhase phase(signals);
  phase.slots.resize(enabled.size());
  phase.not_fetched.resize(enabled.size());
  phase.lost_to_machine.resize(enabled.size());
  phase.kept.resize(enabled.size());
  for (std::size_t i = 0; i < enabled.size(); ++i) {
    if (is_trackable_domain(enabled[i].domain))
      phase.items.push_back({i, enabled[i].domain});
    else
      phase.slots[i].emplace(make_error(std::string(kRefusedDomain)));
  }
  const std::size_t workers = std::max<std::size_t>(run.concurrency, 1);
  // Workers beyond the number of sites would end at once; none is started.
  const std::size_t threads_wanted = std::min(workers, std::max<std::size_t>(phase.items.size(), 1));
  auto threads =
      start_workers(threads_wanted, [&] { track_fetch_worker(phase, make_fetch, user_agent); }, {}, run.err);
  if (!threads) return make_error(threads.error());
  never_started.started = true;
  for (WorkerThread& t : threads->threads) join_worker(t);
  // A stop during the fetches: the sites fetched are still processed, those
  // never handed out are skipped. A stop while processing ends the run
  // before the next site.
  const bool stopped_fetching = signals.received() != 0;

  // Processing, in list order, on this thread.
  std::size_t processed = 0;
  std::size_t not_fetched = 0;
  bool kept_said = false;
  std::vector<TrackChange> changes;
  std::vector<UnavailableSite> unavailable;
  std::vector<FailedSite> failed;
  std::size_t snapshot_failures = 0;  // of the failed, those whose snapshot could not be read or written
  std::vector<LeaderboardRow> rows;
  std::vector<std::string> social_texts;  // one per change, with its diff link
  // New snapshots wait in memory until the reports that tell of them are
  // written: a run that cannot write its reports replaces no snapshot, and
  // the next run finds the same changes again.
  StagedSnapshots snapshots(data, run.data_dir);
  // The text staged for a domain, which a later entry of the same domain
  // compares with, as it would with the stored one.
  std::unordered_map<std::string, std::string_view> staged_texts;

  std::optional<std::string> folder_failure;  // the data directory cannot be opened or made

  for (std::size_t i = 0; i < enabled.size() && !folder_failure; ++i) {
    std::optional<Result<FetchInfo>>& slot = phase.slots[i];
    if (signals.at_once() != 0) break;
    if (signals.received() != 0) {
      if (!stopped_fetching) break;
      if (!slot) continue;
    }
    const SiteEntry& site = enabled[i];
    const std::string& domain = site.domain;
    if (!slot) {
      // Its worker stopped on a failure on this side, or no worker was left
      // to take it: not the site's failure, and not checked.
      if (phase.lost_to_machine[i] != 0) {
        write_stream(run.err, "  " + padded(domain) + " not fetched\n");
      } else {
        std::string why = phase.not_fetched[i].empty() ? "every worker stopped" : phase.not_fetched[i];
        if (phase.kept[i] != 0) {
          if (kept_said) why = kTlsKeptShort;
          kept_said = true;
        }
        write_stream(run.err, "  " + padded(domain) + " not fetched: " + why + "\n");
      }
      ++not_fetched;
      continue;
    }
    ++processed;
    // A site fails alone: the others are still checked, and their snapshots
    // replaced.
    const auto fail = [&](const std::string& message) {
      // Written whole: a refused domain may hold any character, NUL included.
      write_stream(run.err, "  " + padded(domain) + " failed: " + message + "\n");
      failed.push_back({domain, message});
    };
    const auto fail_snapshot = [&](const std::string& message) {
      fail(message);
      ++snapshot_failures;
    };
    if (!slot->ok()) {
      fail(slot->error());
      continue;
    }
    const FetchInfo& fetch = slot->value();
    const std::string base = "https://" + domain;
    const bool html = is_html_answer(fetch);
    const bool usable = !html && fetch.status >= 200 && fetch.status <= 299 && !fetch.redirect_limit;
    const std::string_view audited = usable ? std::string_view(fetch.text) : std::string_view();
    Analysis fresh = audit_snapshot_text(audited, base, config, locale, run.now);
    const SnapshotMeta meta = snapshot_meta(domain, fetch, html, run.now());
    // Staged for the commit; false when the site's snapshot cannot be
    // written, which fails the site.
    const auto stage = [&]() {
      if (run.dry_run) return true;
      if (auto w = snapshots.stage(domain, audited, meta); !w) {
        // Without the data directory itself no site can be stored: the run
        // fails here.
        if (!snapshots.has_folder())
          folder_failure = w.error();
        else
          fail_snapshot(w.error());
        return false;
      }
      staged_texts[domain] = audited;
      return true;
    };

    std::optional<std::string> stored;
    // A stored robots.txt larger than any a run stores: not read, and taken
    // for a change, which this answer's snapshot replaces.
    bool oversized = false;
    const auto staged = staged_texts.find(domain);
    if (staged != staged_texts.end()) {
      stored.emplace(staged->second);
    } else {
      Result<StoredSnapshot> read = read_snapshot(data, run.data_dir, domain);
      if (!read) {
        fail_snapshot(read.error());
        continue;
      }
      oversized = read->kind == StoredSnapshot::Kind::oversized;
      if (read->kind == StoredSnapshot::Kind::text)
        stored = std::move(read->text);
      else if (oversized)
        stored.emplace();
    }
    const bool refused = fetch.status == 403 || fetch.status == 429 || is_server_error(fetch.status);
    const std::string reason =
        "HTTP " + std::to_string(fetch.status) + (html ? " HTML page" : "");
    enum class Action { keep, not_seeded, seed, compare } action;
    if (stored && (!stored->empty() || oversized)) {
      action = (html || refused) ? Action::keep : Action::compare;
    } else if (stored) {
      action = Action::compare;
    } else if (html) {
      action = (fetch.status == 404 || fetch.status == 410) ? Action::seed : Action::not_seeded;
    } else {
      action = refused ? Action::not_seeded : Action::seed;
    }

    switch (action) {
      case Action::keep:
        write_stream(run.err, "  " + padded(domain) + " " + reason + ", keeping the last snapshot\n");
        unavailable.push_back({domain, reason});
        break;
      case Action::not_seeded:
        write_stream(run.err, "  " + padded(domain) + " " + reason + " on first fetch, not seeded\n");
        unavailable.push_back({domain, reason + ", not seeded yet"});
        break;
      case Action::seed:
        if (!stage()) continue;
        write_stream(run.err, "  " + padded(domain) + " HTTP " + std::to_string(fetch.status) + " new, seeding\n");
        break;
      case Action::compare: {
        // A stored text that was not read has no part to compare: the change
        // is told without any, rather than against a text it never was.
        std::optional<Analysis> old;
        if (!oversized) old = audit_snapshot_text(*stored, base, config, locale, run.now);
        ReportDiff diff = diff_reports(old ? *old : fresh, fresh);
        if (oversized) diff.is_changed = true;
        if (!diff.is_changed) {
          // A meta.json that does not describe the stored robots.txt (an
          // older run killed between their renames, a damaged or missing
          // file) would stay so, as nothing changes: this answer's pair
          // replaces both.
          if (staged == staged_texts.end() && !run.dry_run && !snapshot_meta_describes(data, domain, *stored))
            if (!stage()) continue;
          write_stream(run.err, "  " + padded(domain) + " HTTP " + std::to_string(fetch.status) + " unchanged\n");
          break;
        }
        if (!stage()) continue;
        write_stream(run.err, "  " + padded(domain) + " HTTP " + std::to_string(fetch.status) + " CHANGED (" +
                                  std::to_string(diff.bot_changes.size()) + " crawler flip(s), " +
                                  std::to_string(findings_by_path(diff.new_security_findings).size()) +
                                  " new sensitive path(s))\n");
        std::optional<std::string> link;
        if (run.git_base_url) link = *run.git_base_url + domain + "/robots.txt";
        const auto link_view = link ? std::optional<std::string_view>(*link) : std::nullopt;
        std::string social = render_diff_social(diff, domain, link_view);
        std::optional<std::string> target;
        if (site.webhook_url && !site.webhook_url->empty())
          target = site.webhook_url;
        else if (run.webhook)
          target = run.webhook;
        if (target && (!run.webhook_high_impact_only || is_high_impact(diff))) {
          auto answer = post(*target, webhook_payload(diff, domain, link_view));
          std::optional<std::string> error;
          if (!answer)
            error = webhook_error_text(*target, answer.error());
          else if (*answer < 200 || *answer > 299)  // only a 2xx took the post; a redirect is not followed
            error = "webhook answered HTTP " + std::to_string(*answer);
          // A post cut short by a stop at once is no failure to report: the
          // run ends before the next site.
          if (error && signals.at_once() == 0)
            write_stream(run.err, "  " + padded(domain) + " webhook failed: " + *error + "\n");
        }
        social_texts.push_back(std::move(social));
        changes.push_back({site, std::move(diff)});
        break;
      }
    }
    rows.push_back(leaderboard_row(site, fresh.report, ai_names, fetch.status, html));
  }

  if (folder_failure) return make_error(*folder_failure);
  // Stopped at once: no report is written and no snapshot replaced.
  if (const int signal_number = signals.at_once(); signal_number != 0) return report_stop(signal_number);

  write_stream(run.err, "checked " + std::to_string(processed) + ", changed " + std::to_string(changes.size()) +
                            ", unavailable " + std::to_string(unavailable.size()) + ", failed " +
                            std::to_string(failed.size()) + "\n");

  const std::string today = run.now().substr(0, 10);
  {
    // No site is in flight any more: a stop ends a wait for an output's
    // reader (a FIFO no one reads) at once, and the run with it.
    const NothingInFlight writing;
    // Each through the folder held at the start, what it replaces compared
    // with the store's files, the inputs and the other outputs once more.
    const auto write_report = [&](const HeldOutput& out, std::string_view text) -> Result<void> {
      std::vector<FileRole> others = kept_roles;
      for (const std::optional<HeldOutput>* held : {&held_social, &held_summary, &held_changed})
        if (*held && &**held != &out) others.push_back((*held)->role());
      return write_held_output(out, text, others, OnStop::finish);
    };
    const auto report_failed = [&](const std::string& message) -> Result<int> {
      const int signal_number = signals.received();
      if (signal_number != 0 && message.ends_with(stopped_by_text(signal_number))) return report_stop(signal_number);
      return make_error(message);
    };
    if (held_social)
      if (auto w = write_report(*held_social, social_drafts(today, social_texts)); !w) return report_failed(w.error());
    if (held_summary) {
      std::vector<std::string> markdowns;
      markdowns.reserve(changes.size());
      for (const TrackChange& c : changes) markdowns.push_back(render_diff_markdown(c.diff, c.site.domain));
      if (auto w = write_report(*held_summary, run_digest(today, processed, markdowns, unavailable, failed)); !w)
        return report_failed(w.error());
    }
    if (held_changed) {
      std::vector<std::string> domains;
      for (const TrackChange& c : changes) domains.push_back(c.site.domain);
      if (auto w = write_report(*held_changed, changed_list(domains)); !w) return report_failed(w.error());
    }
  }

  // The snapshots follow the reports that tell of their changes, and are
  // replaced together with the leaderboard that summarises them: when either
  // cannot be written, neither is, and the next run finds the changes again.
  // A stopped run leaves the leaderboard as it was rather than publish one
  // that lacks the sites not processed.
  const bool every_site = processed == enabled.size();
  bool readme_exists = false;
  if (!run.dry_run) (void)check_readme(data, run.data_dir, &readme_exists);  // an unfit one fails the commit
  std::string board;
  std::optional<std::string_view> readme_text;
  if (every_site && !run.dry_run && !rows.empty() && (!changes.empty() || !readme_exists)) {
    board = render_leaderboard(run.title, today, ai_names, rows);
    readme_text = board;
  }
  auto committed = snapshots.commit(readme_text);
  if (!committed) return make_error(committed.error());
  // A site whose folder or file became unfit after its staging (a link, a
  // FIFO put there meanwhile) is the only one not stored.
  for (const StagedSnapshots::SiteFailure& f : *committed) {
    write_stream(run.err, "  " + padded(f.site) + " failed: " + f.message + "\n");
    ++snapshot_failures;
  }
  if (const int signal_number = signals.received(); signal_number != 0) {
    write_stream(run.err, stopped_by_text(signal_number) + ": " + std::to_string(processed) + " of " +
                              std::to_string(enabled.size()) + " domain(s) done\n");
    return 128 + signal_number;
  }
  // The run is short of those sites: it fails, though it wrote what it had.
  if (not_fetched > 0) {
    std::string failure = std::to_string(not_fetched) + " site(s) not fetched";
    if (phase.machine_reason)
      failure = phase.machine_losses == not_fetched ? *phase.machine_reason : failure + "; " + *phase.machine_reason;
    return make_error(std::move(failure));
  }
  // A site whose snapshot could not be read or written fails the run, so
  // that the schedule shows it, though every other site is kept up to date.
  if (snapshot_failures > 0)
    return make_error(std::to_string(snapshot_failures) + " snapshot(s) not read or written");
  return 0;
}

Result<int> track_command(const TrackArgs& args) {
  // What every request shares is made before the workers start.
  prepare_http();
  TrackRun run{args, utc_timestamp, stderr};
  const std::uint64_t timeout = args.timeout;
  auto make_fetch = [timeout](const std::string& user_agent) -> TrackFetch {
    return [user_agent, timeout](const std::string& origin) {
      return fetch_robots_txt(origin, user_agent, timeout);
    };
  };
  auto post = [timeout](const std::string& address, const std::string& body) -> Result<std::uint16_t> {
    HttpRequest request;
    request.url = address;
    request.headers = {{"Content-Type", "application/json"}};
    // A body is sent at once, without waiting for a "100 Continue".
    request.removed_headers = {"Expect"};
    request.timeout_seconds = timeout;
    request.body_limit = 0;  // the answer's body is not read
    const HttpResponse answer = http_post(request, body);
    if (answer.transport_error) return make_error(*answer.transport_error);
    return answer.status;
  };
  return run_track(run, make_fetch, post);
}

}  // namespace korvex::cli
