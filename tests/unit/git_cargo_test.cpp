/*
 * Table tests for the Cargo manifest and source scanners. They cover path dependencies, the
 * sibling directory a path dependency climbs to, lexical path normalization, cfg feature names,
 * default features, and whether a block holds #[cfg(test)]. Each case pairs an input with its
 * expected result, so the tables record which quotes, comments, key spellings and path forms are
 * recognised.
 */
#include "git/cargo.h"

#include <gtest/gtest.h>

namespace velto::git {
namespace {

using Strings = std::vector<std::string>;

TEST(GitCargo, PathDeps) {
    struct Case {
        std::string manifest;
        Strings paths;
    };
    // Only double-quoted values count, and a "#" starts a comment only outside a string. A key
    // ending in "path", such as mypath, matches too, while pathology with a bare number does not.
    const std::vector<Case> cases = {
        {"core = { path = \"../core\", version = \"1\" }\n", {"../core"}},
        {"# core = { path = \"../core\" }\n", {}},
        {"core = { path = \"../core\" } # path = \"../ignored\"\n", {"../core"}},
        {"name = \"a#b\"\ncore = { git = \"x#y\", path = \"../c\" }\n", {"../c"}},
        {"core={path=\"../tight\"}\r\n", {"../tight"}},
        {"core = { path = '../single' }\n", {}},
        {"core = { path = \"../unterminated }\n", {}},
        {"[dependencies.x]\npath = \"a\"\nmypath = \"b\"\npathology = 1\n", {"a", "b"}},
        {"a = { path = \"x\" }\nb = { path = \"y\" }\n", {"x", "y"}},
    };
    for (const auto& c : cases) EXPECT_EQ(cargo_path_deps(c.manifest), c.paths) << c.manifest;
}

TEST(GitCargo, PathDepSibling) {
    struct Case {
        Strings components;
        std::string path;
        std::optional<std::string> sibling;
    };
    // The result is the first name after the path climbs above its root. E.g. from depth 2,
    // "../../../shared/lib" climbs one level above and then names shared. A path that stays
    // inside, or climbs with no name after it, gives none.
    const std::vector<Case> cases = {
        {{}, "../shared/Cargo.toml", "shared"},
        {{"crates", "app"}, "../core", std::nullopt},
        {{"crates", "app"}, "../../../shared/lib", "shared"},
        {{"crates"}, "./a/./b", std::nullopt},
        {{}, "..//./../x", "x"},
        {{}, "..", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(path_dep_sibling(c.components, c.path), c.sibling) << c.path;
}

TEST(GitCargo, NormalizePath) {
    // Normalization is lexical: ".." cannot rise above "/" in an absolute path and is dropped in a
    // relative one, so "../x" becomes "x".
    EXPECT_EQ(normalize_path("/a/b/../c"), std::filesystem::path("/a/c"));
    EXPECT_EQ(normalize_path("/.."), std::filesystem::path("/"));
    EXPECT_EQ(normalize_path("a/../.."), std::filesystem::path(""));
    EXPECT_EQ(normalize_path("a//./b/"), std::filesystem::path("a/b"));
    EXPECT_EQ(normalize_path("../x"), std::filesystem::path("x"));
}

TEST(GitCargo, CfgFeatureName) {
    EXPECT_EQ(cfg_feature_name("    #[cfg(feature = \"slow-tests\")]"), "slow-tests");
    EXPECT_EQ(cfg_feature_name("#[cfg(feature=\"x\")]"), "x");
    // Only a bare feature = "..." directly inside cfg( ) counts; all(...), an unquoted name, an
    // unclosed string or a different key give none.
    EXPECT_EQ(cfg_feature_name("#[cfg(all(test, feature = \"x\"))]"), std::nullopt);
    EXPECT_EQ(cfg_feature_name("#[cfg(feature = x)]"), std::nullopt);
    EXPECT_EQ(cfg_feature_name("#[cfg(feature = \"open"), std::nullopt);
    EXPECT_EQ(cfg_feature_name("#[cfg(featurex = \"a\")]"), std::nullopt);
}

TEST(GitCargo, DefaultFeatures) {
    using Set = std::set<std::string>;
    struct Case {
        std::string manifest;
        Set features;
    };
    // Defaults expand through the features they enable, while "dep:" entries, empty strings and a
    // self-reference to default are dropped. Names with "/" are kept unexpanded, and only the
    // [features] table counts, where a later default key replaces an earlier one. A multi-line
    // array yields nothing.
    const std::vector<Case> cases = {
        {"[features]\ndefault = [\"fast\", \"dep:serde\"]\nfast = [\"simd\"]\nsimd = []\n", {"fast", "simd"}},
        {"[features]\nfast = []\n", {}},
        {"[features]\ndefault = [\"a\"]\na = [\"default\"]\n", {"a"}},
        {"[package]\ndefault = [\"nope\"]\n[features]\n# default = [\"x\"]\ndefault = [\"tokio/rt\", "
         "\"opt\"]\n",
         {"tokio/rt", "opt"}},
        {"[features]\ndefault = [\"a\"]\ndefault = [\"b\"]\n[dependencies]\nb = [\"c\"]\n", {"b"}},
        {"[features]\ndefault = [\n  \"spread\",\n]\n", {}},
        {"  [features]  \r\n  default = [ \"a\" , \"\" ]\r\n", {"a"}},
    };
    for (const auto& c : cases) EXPECT_EQ(default_cargo_features(c.manifest), c.features) << c.manifest;
}

TEST(GitCargo, BlockHasCfgTest) {
    const Strings nested = {"mod tests {", "    use super::*;", "    #[cfg(test)]", "    fn t() {}", "}"};
    // Only a #[cfg(test)] after the block's opening brace and before its close counts. One on the
    // start line before the brace or after the close does not, a start past the end gives false,
    // and a "}" before any "{" does not end the scan.
    EXPECT_TRUE(block_has_cfg_test(nested, 0));
    const Strings after = {"mod a {", "    fn f() {}", "}", "#[cfg(test)]"};
    EXPECT_FALSE(block_has_cfg_test(after, 0));
    const Strings attribute_first = {"#[cfg(test)]", "mod tests {", "    fn t() {}", "}"};
    EXPECT_FALSE(block_has_cfg_test(attribute_first, 0));
    const Strings again_inside = {"#[cfg(test)]", "mod tests {", "    #[cfg(test)]", "}"};
    EXPECT_TRUE(block_has_cfg_test(again_inside, 0));
    EXPECT_FALSE(block_has_cfg_test(nested, 10));
    const Strings one_line = {"mod t { #[cfg(test)] }"};
    EXPECT_TRUE(block_has_cfg_test(one_line, 0));
    const Strings stray_close = {"}", "mod m {", "#[cfg(test)]"};
    EXPECT_TRUE(block_has_cfg_test(stray_close, 0));
}

}  // namespace
}  // namespace velto::git
