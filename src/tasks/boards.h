#pragma once
// A repository's tasks drawn as diagram text to paste into a renderer: the board of columns (mermaid
// kanban, or d2) and the parent/child tree (d2, or a mermaid mind map). Pure: each function takes tasks
// already in queue order and returns one text whose every line ends in "\n".

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/task.h"

namespace velto::tasks {

struct BoardColumn {
    std::string_view key;
    std::string_view label;
    std::string_view fill;  // the d2 fill colour, without its quotes
};

// The board's columns, in their order. There is no `wontfix` column: such cards are never drawn.
inline constexpr std::array<BoardColumn, 8> board_columns = {{
    {"ready", "Ready", "#dcedee"},
    {"held", "Held", "#f3f3ef"},
    {"doing", "Doing", "#d6e4ff"},
    {"review", "Waiting for merge", "#e3f0dc"},
    {"paused", "Question for you", "#f6ecd2"},
    {"blocked", "Blocked", "#f6e3dd"},
    {"human", "Yours", "#ece6f5"},
    {"done", "Done", "#eeeeee"},
}};

// One task on a board.
struct BoardCard {
    std::optional<std::string> detail;  // the task's hold reason, when the hold map has one
    const Task* task = nullptr;
    std::string column;  // a key of `board_columns`, or "wontfix"
};

// Task id -> why the loop would not start that task now.
using HoldMap = std::map<std::string, std::string, std::less<>>;

// One card per task, in task order. The cards point into `tasks`, which must outlive them.
std::vector<BoardCard> board_cards(std::span<const Task> tasks, const HoldMap& holds);

// The cards of one column as drawn: card order, except that the `done` and `wontfix` columns are sorted
// by `updated`, newest first (ties keep card order), and cut to `done_limit`.
std::vector<const BoardCard*> column_cards(std::span<const BoardCard> cards, std::string_view column,
                                           std::size_t done_limit);

std::string render_kanban_mermaid(std::string_view repo, std::span<const BoardCard> cards,
                                  std::size_t done_limit);
std::string render_board_d2(std::string_view repo, std::span<const BoardCard> cards, std::size_t done_limit);

// The tree of the unsettled tasks (every task with `show_all`), with its `after` edges.
std::string render_tree_d2(std::string_view repo, std::span<const Task> tasks, bool show_all);

// Every task given, as a mind map under the repository's name.
std::string render_mindmap_mermaid(std::string_view repo, std::span<const Task> tasks);

// Text made safe inside a mermaid node label: line feeds, "@", "{" and "}" become spaces, a double quote
// a single one, "[" and "]" parentheses.
std::string mermaid_label(std::string_view text);

// A double-quoted d2 string with line feeds, double quotes and backslashes escaped.
std::string d2_string(std::string_view text);

// The fill of a task's node in the d2 tree, with its double quotes.
std::string_view tree_fill_colour(std::string_view status);

// The mermaid kanban's name for a priority ("Very High", "High", "Low", "Very Low"; "Low" otherwise).
std::string_view kanban_priority(unsigned priority);

}  // namespace velto::tasks
