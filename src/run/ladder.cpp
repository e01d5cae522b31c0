/*
 * Places a run on the model ladder and moves it up. new_ladder fixes the starting index from the
 * config, the effort and the last model. current_model reads the pinned model or the rung at that
 * index, and ladder_after_turn counts failing turns and climbs one rung once patience is used up.
 * describe_ladder renders the run-log line. The index, failures and escalations in a Ladder are
 * the state these functions share: placement caps the index at ceiling_index, and climbing stops
 * there too. A non-blank pinned model stops every climb.
 */
#include "run/ladder.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace velto::run {

LadderConfig default_ladder_config() {
    return LadderConfig{
        .rungs = {"haiku", "sonnet", "opus"},
        .start = "sonnet",
        .ceiling = "",
        .last_model = "",
        .patience = 2,
    };
}

// An unknown name falls to the last rung, not the first: with rungs haiku, sonnet, opus, a name
// not among them gives 2. An empty list gives 0.
std::size_t rung_index(const std::vector<std::string>& rungs, std::string_view name) {
    std::string_view wanted = text::trim(name);
    for (std::size_t i = 0; i < rungs.size(); ++i)
        if (rungs[i] == wanted) return i;
    return rungs.empty() ? 0 : rungs.size() - 1;
}

std::size_t ceiling_index(const LadderConfig& config) {
    if (!text::is_blank(config.ceiling)) return rung_index(config.rungs, config.ceiling);
    return config.rungs.empty() ? 0 : config.rungs.size() - 1;
}

// The effort steps apply in order. With start sonnet (1), "large" gives 2, and "small" gives 0
// whatever the start. After that, a last model higher up raises the index, but a lower one never
// lowers it.
Ladder new_ladder(LadderConfig config, std::string_view effort, std::string_view model) {
    Ladder ladder;
    ladder.pinned = std::string(text::trim(model));
    if (ladder.pinned.empty()) {
        ladder.index = rung_index(config.rungs, config.start);
        std::string size = text::to_lower_ascii(text::trim(effort));
        if (size == "small")
            ladder.index = 0;
        else if (size == "large")
            ladder.index += 1;
        std::string_view last = text::trim(config.last_model);
        if (!last.empty()) {
            // The last model must be an exact rung and is otherwise ignored, since rung_index
            // would send an unknown name to the top rung.
            auto found = std::find(config.rungs.begin(), config.rungs.end(), last);
            if (found != config.rungs.end())
                ladder.index = std::max(ladder.index, static_cast<std::size_t>(found - config.rungs.begin()));
        }
    }
    // Caps what effort and last model raised: start opus (2) with a large effort reaches 3, past
    // three rungs, and comes back to 2. A ceiling of sonnet brings it to 1.
    ladder.index = std::min(ladder.index, ceiling_index(config));
    ladder.failures = 0;
    ladder.escalations = 0;
    ladder.config = std::move(config);
    return ladder;
}

std::string current_model(const Ladder& ladder) {
    if (!text::is_blank(ladder.pinned)) return ladder.pinned;
    const auto& rungs = ladder.config.rungs;
    // An empty rung list falls back on "sonnet"; the min keeps the read in range whatever the
    // index holds.
    if (rungs.empty()) return "sonnet";
    return rungs[std::min(ladder.index, rungs.size() - 1)];
}

// Progress resets the failure count but never moves down. With patience 2, the first failing turn
// keeps the model, and the second climbs one rung and resets the count. None means no climb is
// left: the ladder is pinned, or it is already at the ceiling.
std::optional<std::string> ladder_after_turn(Ladder& ladder, bool progress) {
    if (progress) {
        ladder.failures = 0;
        return current_model(ladder);
    }
    ladder.failures += 1;
    if (ladder.failures < ladder.config.patience) return current_model(ladder);
    if (!text::is_blank(ladder.pinned) || ladder.index >= ceiling_index(ladder.config)) return std::nullopt;
    ladder.index += 1;
    ladder.escalations += 1;
    ladder.failures = 0;
    return current_model(ladder);
}

// Lists the rungs only up to the ceiling, joined by arrows, e.g. "model sonnet (ladder haiku →
// sonnet → opus, patience 2)".
std::string describe_ladder(const Ladder& ladder) {
    if (!text::is_blank(ladder.pinned))
        return fmt::format("model {} (pinned — the ladder is off)", ladder.pinned);
    const auto& rungs = ladder.config.rungs;
    std::string shown;
    if (!rungs.empty()) {
        std::size_t top = std::min(ceiling_index(ladder.config), rungs.size() - 1);
        for (std::size_t i = 0; i <= top; ++i) {
            if (i) shown += " → ";
            shown += rungs[i];
        }
    }
    return fmt::format("model {} (ladder {}, patience {})", current_model(ladder), shown,
                       ladder.config.patience);
}

}  // namespace velto::run
