// The ladder a run gets from the operator configuration.

#include "base/text.h"
#include "run/ladder.h"
#include "run/settings.h"
#include "workspace/operator.h"

namespace velto::run {

namespace {

// Picks the mode's own start field; the return after the switch covers a RunMode value outside the
// named ones.
const std::string& start_key(const workspace::Models& models, RunMode mode) {
    switch (mode) {
        case RunMode::Prompt:
            return models.prompt;
        case RunMode::Task:
            return models.task;
        case RunMode::Triage:
            return models.triage;
        case RunMode::Fix:
            return models.fix;
        case RunMode::Incident:
            return models.incident;
    }
    return models.prompt;
}

}  // namespace

// A repository stanza with a non-blank model yields a one-rung ladder whose start and ceiling are
// that model, so the run never climbs. Otherwise blank rungs are dropped, and the default rungs
// stand in when none remain.
LadderConfig configured_ladder(const workspace::Operator& config, std::string_view repo, RunMode mode) {
    auto stanza = config.repos.find(std::string(repo));
    if (stanza != config.repos.end() && !text::is_blank(stanza->second.model)) {
        std::string model(text::trim(stanza->second.model));
        return LadderConfig{
            .rungs = {model}, .start = model, .ceiling = model, .last_model = "", .patience = 2};
    }
    const workspace::Models& models = config.models;
    LadderConfig ladder;
    for (const auto& rung : models.ladder) {
        std::string_view name = text::trim(rung);
        if (!name.empty()) ladder.rungs.emplace_back(name);
    }
    if (ladder.rungs.empty()) ladder.rungs = default_ladder_config().rungs;
    const std::string& own = start_key(models, mode);
    // A blank mode start falls back on the default model. If that is blank too, rung_index later
    // places the run on the last rung.
    ladder.start = std::string(text::trim(text::is_blank(own) ? models.default_model : own));
    ladder.ceiling = std::string(text::trim(models.ceiling));
    // Patience 0 becomes 1, so the run climbs after every failing turn instead of needing zero
    // failures.
    ladder.patience = models.patience == 0 ? 1 : models.patience;
    ladder.last_model.clear();
    return ladder;
}

}  // namespace velto::run
