#include "run/plan.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "run/assistant_command.h"
#include "workspace/operator.h"

namespace velto::run {

std::string plan_model(const std::filesystem::path& home, std::string_view requested) {
    if (!text::is_blank(requested)) return std::string(text::trim(requested));
    // A configuration that cannot be loaded is no reason to refuse a session: its default serves.
    workspace::Models models = workspace::default_models_section();
    if (auto config = workspace::load_operator(home)) models = config->models;
    return std::string(text::trim(models.plan));
}

std::set<std::string> task_id_snapshot(const tasks::TaskList& list) {
    std::set<std::string> ids;
    for (const auto& task : list.tasks) ids.insert(task.id);
    return ids;
}

std::vector<std::string> open_work_lines(const tasks::TaskList& list) {
    std::vector<std::string> lines;
    for (const auto& task : list.tasks)
        if (task.status != tasks::TaskStatus::Done)
            lines.push_back(fmt::format("{} {}", task.id, task.title));
    return lines;
}

std::string plan_system_prompt(std::string_view repo, std::string_view assignee) {
    const std::vector<std::string> paragraphs = {
        fmt::format(
            "You are in an ATTENDED planning session for the repository `{}`, started by `velto plan`. "
            "A person is at the terminal: plan WITH them. Measure twice, code once — the protocol is "
            "Context → Spec → Plan → File, and each step is approved before the next.",
            repo),
        "Do NOT implement anything and do not edit repository files: the deliverable is a TRACK — one root "
        "task "
        "whose body is the spec, and its children with their edges — for the unattended loop, not code.",
        "1. CONTEXT. Read the code the goal touches and this repository's CLAUDE.md. Then interview: ask ONE "
        "question at a time, and every question offers 2-4 options with the one you recommend FIRST and "
        "marked "
        "`(recommended)`, plus an 'other' — never a bare open question. Stop asking when you can write the "
        "spec; "
        "say so and ask if the person wants more questions first.",
        "2. SPEC. Draft the root task's body with exactly these sections: `## Goal` (one paragraph every "
        "child "
        "serves), `## Acceptance criteria` (checkable items — a gate, a test or a person can verify each), "
        "`## Out of scope`, `## Design` (the shape of the solution — draw it: a ```d2 fence for data as "
        "`shape: sql_table`, protocols as `shape: sequence_diagram`, components as nested containers; a "
        "```mermaid fence for `stateDiagram-v2` or `requirementDiagram` where those fit; prose where a "
        "drawing "
        "would not help). Show it and ask: approve, or revise? Revise until approved.",
        "3. PLAN. Propose the children: each a run-sized piece with a real brief (`## Context`: what, why, "
        "how to "
        "verify), a `kind` (bug/feature/chore/refactor/docs/test), a `priority` (1-4) and an honest `effort` "
        "(small/medium/large — it picks the model the ladder starts on; guessing high wastes the expensive "
        "model, guessing low wastes turns). Say which children depend on which: an edge is explicit or it "
        "does "
        "not exist, and children with no edge run in any order. A child may have children of its own, to a "
        "depth of 3. Show the plan as a tree with its edges and ask: approve, or revise?",
        "4. FILE — only when both are approved. First the root:",
        fmt::format("velto task new {} \"<title>\" --track --kind <kind> --priority <1-4> --effort <effort> "
                    "--author velto --assignee {} --body-file -",
                    repo, assignee),
        "with the approved spec on stdin. Note the id from `filed NNNN — …`. Then each child with `--parent "
        "NNNN`, and `--after MMMM` for every edge (repeatable), same command otherwise. The parent runs "
        "last, as "
        "the track's integration pass, once every child is settled; its gate closes the track. A genuinely "
        "single-step plan is one flat task — do not invent structure. Do not duplicate the existing work "
        "list "
        "in the opening message.",
        fmt::format(
            "Finish with `velto task tree {}` (it prints the tree with its edges) and a two-line summary.",
            repo),
    };
    return text::join(paragraphs, "\n\n");
}

std::string plan_opening_message(std::string_view focus, const std::vector<std::string>& work_lines) {
    std::string list;
    if (work_lines.empty()) {
        list = "(the work list is empty)";
    } else {
        std::vector<std::string> items;
        items.reserve(work_lines.size());
        for (const auto& line : work_lines) items.push_back("- " + line);
        list = text::join(items, "\n");
    }
    std::string_view trimmed = text::trim(focus);
    std::string opening = trimmed.empty() ? std::string("Ask me what we are planning.")
                                          : fmt::format("Let's plan: {}", trimmed);
    return fmt::format("{}\n\nThe existing (not done) work list, for context and dedup:\n\n{}", opening,
                       list);
}

std::vector<tasks::Task> newly_filed_tasks(const std::set<std::string>& snapshot,
                                           const tasks::TaskList& list) {
    std::vector<tasks::Task> filed;
    for (const auto& task : list.tasks)
        if (!snapshot.contains(task.id)) filed.push_back(task);
    // std::string compares its bytes as unsigned values, which is byte order.
    std::stable_sort(filed.begin(), filed.end(),
                     [](const tasks::Task& a, const tasks::Task& b) { return a.id < b.id; });
    return filed;
}

process::Command plan_assistant_command(std::string_view program, const std::filesystem::path& checkout,
                                        std::string_view model, std::string_view system_prompt,
                                        std::string_view opening_message) {
    process::Command command;
    command.program = std::string(program);
    command.args = {"--model", std::string(model), "--append-system-prompt", std::string(system_prompt),
                    std::string(opening_message)};
    command.cwd = checkout;
    command.env = assistant_env_edits();
    command.in = process::Stdio::Inherit;
    command.out = process::Stdio::Inherit;
    command.err = process::Stdio::Inherit;
    command.own_process_group = false;
    return command;
}

}  // namespace velto::run
