#include "tasks/intake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace velto::tasks {
namespace {

using Needs = std::vector<std::string_view>;

TEST(TasksIntake, PhrasesMatchAtWordBoundaries) {
    struct Case {
        std::string text;  // already lowercased
        Needs needs;
    };
    const std::vector<Case> cases = {
        {"deploy the new build", {"a deploy"}},
        {"deploy these files", {}},  // a letter follows "deploy the"
        {"redeploy it", {}},         // a letter precedes "deploy it"
        {"please deploy it.", {"a deploy"}},
        {"rollouts", {}},
        {"rollout.", {"a rollout"}},
        {"scp the file", {"remote file copy"}},
        {"rscp x", {}},
        {"copy with scp", {}},                       // the phrase's trailing space is part of it
        {"accumulated", {"data to accumulate"}},     // "accumulate" has a letter after it here
        {"it accumulates", {"data to accumulate"}},  // only the longest row: "s" follows the shorter
        {"ssh to the server and restart the service", {"ssh access", "service control"}},
        {"deploy_the", {}},             // "_" is a boundary, but "deploy the" needs the space
        {"x_deploy it", {"a deploy"}},  // "_" before the phrase is a boundary
        {"run systemctl-restart", {"service control"}},
        {"2systemctl", {}},                             // a digit is not a boundary
        {"ésystemctl", {}},                             // nor an accented letter
        {"σsystemctl", {}},                             // nor a letter of another script
        {"٣systemctl", {}},                             // nor a digit of another script
        {"²systemctl", {}},                             // nor another numeric character
        {"—systemctl…", {"service control"}},           // punctuation of any script is a boundary
        {"systemctl\xff", {"service control"}},         // a broken byte is no letter
        {"deploy therefore deploy the", {"a deploy"}},  // a later occurrence counts when the first fails
        {"velto approve and qx deploy", {"a deploy", "a deploy"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(human_power_matches(c.text), c.needs) << c.text;
    }
}

TEST(TasksIntake, EveryPhraseMatchesAloneAndNotInsideAWord) {
    std::set<std::string_view> phrases;
    for (const auto& rule : human_power_rules()) {
        EXPECT_TRUE(phrases.insert(rule.phrase).second) << "repeated " << rule.phrase;
        std::string alone = std::string(rule.phrase);
        auto needs = human_power_matches(alone);
        EXPECT_NE(std::find(needs.begin(), needs.end(), rule.need), needs.end()) << rule.phrase;
        std::string inside = "x" + alone + (alone.back() == ' ' ? "" : "x");
        for (auto need : human_power_matches(inside))
            EXPECT_NE(need, rule.need) << rule.phrase << " matched inside " << inside;
    }
}

TEST(TasksIntake, BoundaryCharacters) {
    EXPECT_TRUE(is_boundary_char(std::nullopt));
    for (char32_t c : {U' ', U'-', U'_', U'.', U'/', U'\n', U'—', U'€', U'\uFFFD'})
        EXPECT_TRUE(is_boundary_char(c)) << int(c);
    for (char32_t c : {U'a', U'Z', U'0', U'9', U'é', U'ß', U'Ж', U'中', U'٣', U'Ⅳ', U'²'})
        EXPECT_FALSE(is_boundary_char(c)) << int(c);
}

Task make_task(std::string title, std::string body, std::vector<std::string> labels = {}) {
    Task t;
    t.id = "0001";
    t.title = std::move(title);
    t.body = std::move(body);
    t.labels = std::move(labels);
    return t;
}

TEST(TasksIntake, Verdicts) {
    const std::vector<std::string> registered = {"", "Api", "app", "web"};
    const std::vector<std::string> content = {"///", "/docs/"};
    const std::string nested =
        "the work is in `/docs//`, a nested checkout a run's clone does not contain (it is gitignored, and "
        "the "
        "runner pushes only the work checkout) — do it by hand, or label the task `trusted` if it only "
        "mentions "
        "the path";
    const std::string foreign_api =
        "the work is in `Api`, not `app` — file it there (`velto task new Api …`) or label this task "
        "`trusted` to "
        "run it here anyway";

    struct Case {
        std::string title;
        std::string body;
        std::vector<std::string> labels;
        std::optional<IntakeHold> expected;
    };
    const std::vector<Case> cases = {
        {"Ship it", "Deploy to production tonight.", {"Trusted"}, std::nullopt},
        {"Ship it", "Deploy to production tonight.", {"TRUSTED", "x"}, std::nullopt},
        {"Ship it",
         "Deploy to production tonight.",
         {"trusted-ish"},
         IntakeHold{
             "needs a deploy — a run has none of that; do it by hand, or label the task `trusted` if the "
             "text only mentions it",
             IntakeReason::human_power}},
        {"Fix typo in DOCS", "", {}, IntakeHold{nested, IntakeReason::nested_content}},
        {"Fix typo", "It is within docs somewhere.", {}, IntakeHold{nested, IntakeReason::nested_content}},
        {"Fix typo", "see `docs`/index.md", {}, IntakeHold{nested, IntakeReason::nested_content}},
        {"Tidy", "This belongs in API, not here.", {}, IntakeHold{foreign_api, IntakeReason::foreign_repo}},
        {"Tidy",
         "See ~/halvorix/web/README.",
         {},
         IntakeHold{
             "the work is in `web`, not `app` — file it there (`velto task new web …`) or label this task "
             "`trusted` to run it here anyway",
             IntakeReason::foreign_repo}},
        {"Tidy", "This belongs in app and lives in app.", {}, std::nullopt},  // its own name never holds
        {"Tidy", "Nothing unusual.", {}, std::nullopt},
        // All three kinds: nested content wins, then the foreign repository.
        {"Deploy it", "in docs; belongs in api", {}, IntakeHold{nested, IntakeReason::nested_content}},
        {"Deploy it", "belongs in api", {}, IntakeHold{foreign_api, IntakeReason::foreign_repo}},
        // Needs sorted by byte, repeats dropped.
        {"SSH to the server",
         "and restart the service, then ssh into it",
         {},
         IntakeHold{
             "needs service control, ssh access — a run has none of that; do it by hand, or label the task "
             "`trusted` if the text only mentions it",
             IntakeReason::human_power}},
        // The title and the body are separate lines: a phrase cannot span them.
        {"please deploy", "it later", {}, std::nullopt},
        {"Check",
         "On the VM and Production Data",
         {},
         IntakeHold{
             "needs access to a VM, production data — a run has none of that; do it by hand, or label the "
             "task `trusted` if the text only mentions it",
             IntakeReason::human_power}},
    };
    for (const auto& c : cases) {
        auto got = intake_verdict(make_task(c.title, c.body, c.labels), "app", registered, content);
        EXPECT_EQ(got, c.expected) << c.title << " / " << c.body
                                   << "\n got: " << (got ? got->message : "none");
    }
}

TEST(TasksIntake, ReasonWords) {
    EXPECT_EQ(intake_reason_word(IntakeReason::nested_content), "nested-content");
    EXPECT_EQ(intake_reason_word(IntakeReason::foreign_repo), "foreign-repo");
    EXPECT_EQ(intake_reason_word(IntakeReason::human_power), "human-power");
}

}  // namespace
}  // namespace velto::tasks
