/*
 * Holds the commented starter operator.toml as one raw string literal. starter_operator_text
 * answers it without the line break that opens the literal. Answering a string_view into the
 * static literal means the text needs no copy and stays valid for the whole run.
 */
#include "workspace/starter.h"

namespace velto::workspace {

namespace {

// The raw delimiter "starter" lets the text hold quotes, backslashes and parentheses with no
// escapes.
constexpr std::string_view starter_text = R"starter(
# ~/.velto/operator.toml — what the daemon works and what it may do.
# Every key is validated; a typo is a hard error.

[daemon]
interval_secs = 600          # tick cadence
# triage_hour_utc = 3        # uncomment to let the daemon propose tasks once a night

# What a run does with whatever remote a repo has — GitHub, GitLab, any git URL.
[remote]
push = true                  # passed daemon runs land on the repo's remote for review
sync = true                  # fast-forward each checkout from its remote before a run

# The continuous task loop: work each repo's tasks, cheapest model first.
[loop]
enabled = false              # turn on once you have tasks worth working
interval_secs = 900
max_tasks_per_pass = 1      # one task per repo per pass — a queue emptied in an
                             # afternoon is a usage window spent in an afternoon
max_attempts = 3             # runs one task may get before it is left for a human
retry_after_secs = 3600
triage_when_idle = true      # a repo with nothing to do proposes its own next tasks
parallel = 1                 # max overlapping runs, one per repo. 1 = today's serial walk.
cpu_high_water = 0.75        # admit no new run while loadavg-per-core exceeds this
gate_slots = 2                # concurrent `cargo build`-shaped gates across every run

# What happens to `NEXT:` proposals when nobody is reading them. All off by default: a
# proposal enters the queue past a person unless a line here says which may not wait.
[proposals]
auto_promote_kinds = []      # e.g. ["docs", "test", "chore"] — filed assignee: velto directly
auto_promote_max_effort = "small"
stale_days = 0               # e.g. 14 — unread proposals older than this close as wontfix
max_open = 0                 # e.g. 20 — triage stops proposing past this many open ones

# Where a run STARTS, and how far it may climb when a turn buys nothing. The Max
# subscription's limit is a rolling usage window, so a cheap turn spent here is an expensive
# turn still available when something actually breaks. A repo's own `model =` pins every rung.
[models]
ladder = ["haiku", "sonnet", "opus"]   # cheapest → most capable; add "fable" to go higher
default = "sonnet"
triage = "haiku"             # proposes tasks; a human curates them anyway
plan = "fable"               # `velto plan` — attended, so the strongest model is the point
patience = 2                 # unproductive turns at one rung before climbing
# incident = "opus"          # start high for an incident run — the ladder gets there anyway
# ceiling = "opus"           # never escalate past this

# One block per registered repo the daemon operates. A repo needs nothing here for its
# remote if it was `velto add`ed with `--from <its url>` — the checkout remembers.
# `remote`/`host` are the overrides; `pr = true` asks the runner to open a pull request
# (gh) or merge request (glab) after a passed run pushes its branch. Example:
# [repos.bramlet]
# remote = "git@github.com:halvorix/bramlet.git"
# loop = true
# pr = true
#
# [repos.korvid]
# loop = true                # works its tasks
# triage = false             # may propose new tasks
# merge = "manual"           # or "auto" → a passed run's branch lands on main itself
# merge_kinds = ["docs"]     # with manual: kinds whose passed run lands itself anyway
# siblings = ["~/halvorix/pellow", "~/halvorix/trusk"]
)starter";

}  // namespace

// The literal begins with the newline after its opening delimiter; the text starts after it.
std::string_view starter_operator_text() {
    // substr(1) drops exactly one character, so the answered text begins with the "#
    // ~/.velto/operator.toml" comment line.
    return starter_text.substr(1);
}

}  // namespace velto::workspace
