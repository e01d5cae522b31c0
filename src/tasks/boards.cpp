/*
 * Turns tasks into diagram text. board_cards sorts each task into a column by its status, by
 * whether the loop could work it, and by whether it has a hold. The board renderers then walk
 * nonempty_columns and column_cards to write one block per column. The tree renderers index each
 * drawn task under its parent and draw every root depth first through walk_subtree. The d2 tree
 * then links `after` dependencies using the dotted node paths that tree_node_path builds from the
 * same parent chain.
 */
#include "tasks/boards.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.h"
#include "tasks/load.h"
#include "tasks/relations.h"

namespace velto::tasks {

namespace {

// How many parent links a node path follows at most.
constexpr int max_path_links = 8;

// These are the columns whose cards column_cards orders newest first and cuts to the done limit.
bool is_settled_column(std::string_view column) {
    return column == "done" || column == "wontfix";
}

// Writes a text-shaped node keyed `title`, pinned to the top centre. The literal braces are
// doubled because fmt reads single braces as replacement fields.
std::string title_block(std::string_view caption) {
    return fmt::format("title: {} {{\n  near: top-center\n  shape: text\n}}\n", d2_string(caption));
}

// Keeps the board_columns order and drops any column that no card names, so a board with no cards
// has no columns. A card whose column is not a key, such as "wontfix", adds no column.
std::vector<const BoardColumn*> nonempty_columns(std::span<const BoardCard> cards) {
    std::vector<const BoardColumn*> columns;
    for (const auto& column : board_columns) {
        bool any = std::any_of(cards.begin(), cards.end(),
                               [&](const BoardCard& card) { return card.column == column.key; });
        if (any) columns.push_back(&column);
    }
    return columns;
}

// Gives the id and title, then the hold reason after `separator` only when there is one and it is
// not empty, e.g. "12 Fix login — waiting on 9".
std::string card_text(const BoardCard& card, std::string_view separator) {
    std::string out = fmt::format("{} {}", card.task->id, card.task->title);
    if (card.detail && !card.detail->empty()) out += fmt::format("{}{}", separator, *card.detail);
    return out;
}

// Parent id -> the drawn tasks with that parent, in queue order; built once per drawing.
using ChildIndex = std::unordered_map<std::string_view, std::vector<const Task*>>;

// Tasks with an empty parent are roots and are not indexed under any key. The stable sort keeps
// input order among children that queue_before ranks equal.
ChildIndex index_children(std::span<const Task* const> tasks) {
    ChildIndex index;
    for (const Task* task : tasks)
        if (!task->parent.empty()) index[task->parent].push_back(task);
    for (auto& [parent, children] : index)
        std::stable_sort(children.begin(), children.end(),
                         [](const Task* a, const Task* b) { return queue_before(*a, *b); });
    return index;
}

// A task with no indexed children gets a shared empty list, so callers can loop over the result
// without checking for a missing key.
const std::vector<const Task*>& children_of(const ChildIndex& index, std::string_view id) {
    static const std::vector<const Task*> none;
    auto found = index.find(id);
    return found == index.end() ? none : found->second;
}

// The drawn tasks and their lookups, shared by the steps of the d2 tree.
struct DrawnTree {
    std::vector<const Task*> tasks;
    std::unordered_map<std::string_view, const Task*> by_id;
    ChildIndex children;
};

// Draws a task and, depth first, its children: `open` writes a node's first lines at its depth, `close`
// its last. An explicit stack, so a long parent chain cannot exhaust the program's own; a task already
// on the way down from the root is not drawn again, so a malformed list cannot loop.
template <typename Open, typename Close>
void walk_subtree(const ChildIndex& children, const Task& root, std::size_t depth, Open open, Close close) {
    // next_child is the index of the next child to enter. A frame stays on the stack until all its
    // children are done, and only then does `close` run for it.
    struct Frame {
        const Task* task;
        std::size_t depth;
        std::size_t next_child;
    };
    // Holds the tasks on the current chain from the root. A task leaves the set when it is closed,
    // so only a repeat within one chain is skipped.
    std::unordered_set<const Task*> on_path;
    std::vector<Frame> stack;
    auto enter = [&](const Task& task, std::size_t at) {
        // A task already on the chain is neither opened nor pushed, so it also gets no close.
        if (!on_path.insert(&task).second) return;
        open(task, at);
        stack.push_back({&task, at, 0});
    };
    enter(root, depth);
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const auto& below = children_of(children, frame.task->id);
        if (frame.next_child < below.size()) {
            // `frame` is not used after enter, because the push inside enter may reallocate the
            // stack and leave the reference dangling.
            const Task* child = below[frame.next_child++];
            enter(*child, frame.depth + 1);
            continue;
        }
        // All children are done: write the node's last lines, then free the task for other chains.
        close(*frame.task, frame.depth);
        on_path.erase(frame.task);
        stack.pop_back();
    }
}

// Writes nested d2 containers. Each node is `t{id}`, labelled with its id, title and status,
// indented two spaces per depth, with its children inside its braces.
void render_tree_node_d2(std::string& out, const DrawnTree& tree, const Task& root, std::size_t depth) {
    walk_subtree(
        tree.children, root, depth,
        [&](const Task& task, std::size_t at) {
            // The indents are appended as they are: a long chain makes them long.
            std::string label = d2_string(fmt::format("{} {}\n{}", task.id, task.title, task.status));
            out.append(at * 2, ' ');
            out += fmt::format("t{}: {} {{\n", task.id, label);
            out.append(at * 2, ' ');
            out += fmt::format("  style.fill: {}\n", tree_fill_colour(task.status));
        },
        [&](const Task&, std::size_t at) {
            out.append(at * 2, ' ');
            out += "}\n";
        });
}

// Builds a drawn node's dotted d2 key, root first. For example, task 7 with parent 3, whose parent
// is 1, gives "t1.t3.t7". Returns none when the id, or any parent on the way up, is not among the
// drawn tasks. The climb stops after max_path_links links.
std::optional<std::string> tree_node_path(const DrawnTree& tree, std::string_view id) {
    auto found = tree.by_id.find(id);
    if (found == tree.by_id.end()) return std::nullopt;
    const Task* task = found->second;
    std::vector<std::string_view> chain{task->id};
    for (int links = 0; links < max_path_links && !task->parent.empty(); ++links) {
        auto parent = tree.by_id.find(task->parent);
        if (parent == tree.by_id.end()) return std::nullopt;
        task = parent->second;
        chain.push_back(task->id);
    }
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty()) path += '.';
        path += fmt::format("t{}", *it);
    }
    return path;
}

// Writes one line per task, indented two spaces per depth, with the status in brackets and any
// `after` ids joined by commas. A mind map shows nesting by indentation alone, so the close step
// does nothing.
void render_mindmap_node(std::string& out, const ChildIndex& children, const Task& root, std::size_t depth) {
    walk_subtree(
        children, root, depth,
        [&](const Task& task, std::size_t at) {
            std::string text = fmt::format("{} {} [{}]", task.id, task.title, task.status);
            if (!task.after.empty()) text += fmt::format(" after {}", text::join(task.after, ","));
            out.append(at * 2, ' ');
            out += mermaid_label(text);
            out += '\n';
        },
        [](const Task&, std::size_t) {});
}

}  // namespace

// An open task the loop may work goes to "held" when the hold map names it and to "ready"
// otherwise. An open task the loop may not work goes to "human". The hold reason is copied into
// `detail` whatever the column.
std::vector<BoardCard> board_cards(std::span<const Task> tasks, const HoldMap& holds) {
    std::vector<BoardCard> cards;
    cards.reserve(tasks.size());
    for (const Task& task : tasks) {
        BoardCard card;
        card.task = &task;
        auto hold = holds.find(task.id);
        if (hold != holds.end()) card.detail = hold->second;
        // Every status but open has the column of its own name.
        if (task.status != TaskStatus::Open)
            card.column = to_text(task.status);
        else if (is_loop_workable(task))
            card.column = hold != holds.end() ? "held" : "ready";
        else
            card.column = "human";
        cards.push_back(std::move(card));
    }
    return cards;
}

std::vector<const BoardCard*> column_cards(std::span<const BoardCard> cards, std::string_view column,
                                           std::size_t done_limit) {
    std::vector<const BoardCard*> out;
    for (const auto& card : cards)
        if (card.column == column) out.push_back(&card);
    if (is_settled_column(column)) {
        std::stable_sort(out.begin(), out.end(), [](const BoardCard* a, const BoardCard* b) {
            return a->task->updated > b->task->updated;
        });
        // A limit of zero leaves a settled column with no cards, though nonempty_columns still
        // lists it.
        if (out.size() > done_limit) out.resize(done_limit);
    }
    return out;
}

std::string render_kanban_mermaid(std::string_view repo, std::span<const BoardCard> cards,
                                  std::size_t done_limit) {
    // The mermaid front matter carries the repository name as the diagram title.
    std::string out = fmt::format("---\ntitle: {}\n---\nkanban\n", mermaid_label(repo));
    for (const BoardColumn* column : nonempty_columns(cards)) {
        out += fmt::format("  {}[{}]\n", column->key, mermaid_label(column->label));
        // Each card becomes a node `t{id}` carrying its priority name and its assignee. Title and
        // hold reason are joined with a dash because mermaid_label would turn a line feed into a
        // space.
        for (const BoardCard* card : column_cards(cards, column->key, done_limit))
            out += fmt::format("    t{}[{}]@{{ priority: '{}', assigned: '{}' }}\n", card->task->id,
                               mermaid_label(card_text(*card, " — ")), kanban_priority(card->task->priority),
                               mermaid_label(card->task->assignee));
    }
    return out;
}

std::string render_board_d2(std::string_view repo, std::span<const BoardCard> cards, std::size_t done_limit) {
    std::string out = title_block(fmt::format("{} — board", repo));
    auto columns = nonempty_columns(cards);
    // Uses at least one grid column, so a board with no cards still gets a positive grid count.
    out += fmt::format("grid-columns: {}\ngrid-gap: 24\n", std::max<std::size_t>(columns.size(), 1));
    for (const BoardColumn* column : columns) {
        out += fmt::format("{}: {} {{\n", column->key, d2_string(column->label));
        out += "  grid-columns: 1\n  grid-gap: 12\n";
        out += fmt::format("  style.fill: \"{}\"\n", column->fill);
        // In d2 the hold reason goes on its own line, and d2_string escapes the line feed.
        for (const BoardCard* card : column_cards(cards, column->key, done_limit))
            out += fmt::format("  t{}: {}\n", card->task->id, d2_string(card_text(*card, "\n")));
        out += "}\n";
    }
    return out;
}

// Settled tasks are left out unless show_all is set. A task whose parent was left out is still
// indexed under that parent, so it is never reached from a root, and its edges find no path.
std::string render_tree_d2(std::string_view repo, std::span<const Task> tasks, bool show_all) {
    std::string out = "direction: down\n" + title_block(fmt::format("{} — tasks", repo));
    DrawnTree tree;
    for (const Task& task : tasks) {
        if (!show_all && is_settled_status(task.status)) continue;
        tree.tasks.push_back(&task);
        // try_emplace keeps the first task seen with a given id.
        tree.by_id.try_emplace(task.id, &task);
    }
    tree.children = index_children(tree.tasks);
    std::vector<const Task*> roots;
    for (const Task* task : tree.tasks)
        if (task->parent.empty()) roots.push_back(task);
    // Uses between one and four grid columns; for example, six roots give four.
    out += fmt::format("grid-columns: {}\ngrid-gap: 24\n", std::clamp<std::size_t>(roots.size(), 1, 4));
    for (const Task* root : roots) render_tree_node_d2(out, tree, *root, 0);
    for (const Task* task : tree.tasks) {
        for (const auto& after : task->after) {
            // An edge is written only when both ends have paths, so an `after` id that was not
            // drawn yields no edge.
            auto from = tree_node_path(tree, after);
            auto to = tree_node_path(tree, task->id);
            if (from && to) out += fmt::format("{} -> {}: after\n", *from, *to);
        }
    }
    return out;
}

std::string render_mindmap_mermaid(std::string_view repo, std::span<const Task> tasks) {
    // The repository node sits at two spaces of indent. Roots are drawn at depth 2, which is four
    // spaces, one level below it.
    std::string out = fmt::format("mindmap\n  root(({}))\n", mermaid_label(repo));
    std::vector<const Task*> all;
    all.reserve(tasks.size());
    for (const Task& task : tasks) all.push_back(&task);
    ChildIndex children = index_children(all);
    for (const Task* task : all)
        if (task->parent.empty()) render_mindmap_node(out, children, *task, 2);
    return out;
}

// Replaces characters rather than escaping them, one byte for one byte, so the output is as long
// as the input.
std::string mermaid_label(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\n':
            case '@':
            case '{':
            case '}':
                out += ' ';
                break;
            case '"':
                out += '\'';
                break;
            case '[':
                out += '(';
                break;
            case ']':
                out += ')';
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string d2_string(std::string_view text) {
    return text::quoted(text, text::Quoting::D2);
}

// Open breaks out of the switch and takes the last fill below.
std::string_view tree_fill_colour(TaskStatus status) {
    switch (status) {
        case TaskStatus::Doing:
            return "\"#d6e4ff\"";
        case TaskStatus::Review:
            return "\"#e3f0dc\"";
        case TaskStatus::Paused:
            return "\"#f6ecd2\"";
        case TaskStatus::Blocked:
            return "\"#f6e3dd\"";
        case TaskStatus::Done:
            return "\"#dfeddf\"";
        case TaskStatus::Wontfix:
            return "\"#e6e6e6\"";
        case TaskStatus::Open:
            break;
    }
    return "\"#ffffff\"";
}

// Priority 3, 0 and any number above 4 all map to "Low".
std::string_view kanban_priority(unsigned priority) {
    switch (priority) {
        case 1:
            return "Very High";
        case 2:
            return "High";
        case 4:
            return "Very Low";
        default:
            return "Low";
    }
}

}  // namespace velto::tasks
