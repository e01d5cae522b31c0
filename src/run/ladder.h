#pragma once
// The model ladder: rungs ordered from cheapest to most capable, where a run starts, how it climbs
// after unproductive turns, and the ceiling it may not pass. A model named for the run pins it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::workspace {
struct Operator;
}

namespace velto::run {

enum class RunMode;

struct LadderConfig {
    std::vector<std::string> rungs;  // cheapest first
    std::string start;               // the model the ladder starts from before adjustments
    std::string ceiling;             // blank: the last rung
    std::string last_model;          // the model the task was last worked with; blank: none
    std::uint32_t patience = 2;      // failing turns without progress before climbing
};

// One run's position on the ladder.
struct Ladder {
    LadderConfig config;
    std::string pinned;  // trimmed model that pins the ladder; blank when the ladder is on
    std::size_t index = 0;
    std::uint32_t failures = 0;
    std::uint32_t escalations = 0;
};

// haiku, sonnet, opus; start sonnet; no ceiling; patience 2.
LadderConfig default_ladder_config();

// The ladder of a run of `mode` on repository `repo`: the repository's own model pins a one-rung
// ladder; otherwise the [models] table gives the rungs, the mode's start, the ceiling and the patience.
LadderConfig configured_ladder(const workspace::Operator& config, std::string_view repo, RunMode mode);

// Places a run: a non-blank model pins the ladder; otherwise the start rung, lowered to the first
// rung for small efforts, raised one rung for large ones, raised to the last model's rung, capped at
// the ceiling.
Ladder new_ladder(LadderConfig config, std::string_view effort, std::string_view model);

// The model of the next turn.
std::string current_model(const Ladder& ladder);

// After a turn whose gate failed: the model of the next turn, or none when the ladder is out of rungs.
std::optional<std::string> ladder_after_turn(Ladder& ladder, bool progress);

// The run-log line describing the ladder.
std::string describe_ladder(const Ladder& ladder);

// Position of the first rung equal to the trimmed name; the last position when none is (0 for none).
std::size_t rung_index(const std::vector<std::string>& rungs, std::string_view name);

// rung_index of the trimmed ceiling when it is not blank; the last position otherwise.
std::size_t ceiling_index(const LadderConfig& config);

}  // namespace velto::run
