// The guard's walk of a command's control flow: where a stop ends, functions in every form, callbacks,
// handlers and traps, loops over many values, redirections of compound commands and a function's own
// names. Each table pairs the harmful spellings with the ordinary ones that must stay allowed.
#include <gtest/gtest.h>

#include <string>

#include "unit/run_guard_fixture.h"

namespace velto::run {
namespace {

using namespace guard_testing;

const std::string kUnfollowedBody =
    "a function body, handler or callback the guard cannot follow (run the commands themselves)";
const std::string kUnknownTrap =
    "a trap whose commands or values when it runs the guard cannot know (run the commands themselves)";
const std::string kUncomputed =
    "a program, path, git setting or refspec whose value the guard cannot compute (spell it plainly)";
const std::string kTooManyValues =
    "a loop over more values than the guard judges (loop over fewer, or name them plainly)";

struct RunGuardFlow : RunGuardScript {};

// ${N:?} with N unset stops only the process it runs in; the commands after it still run.
TEST_F(RunGuardFlow, AStopEndsOnlyItsOwnElement) {
    expect_bash({
        {": ${N:?} | :; rm -rf tasks", kRemovingTasks},
        {": | : ${N:?}; rm -rf tasks", kRemovingTasks},
        {": ${N:?} |& :; rm -rf tasks", kRemovingTasks},
        {": ${N:?} & rm -rf tasks", kRemovingTasks},
        {"coproc : ${N:?}; rm -rf tasks", kRemovingTasks},
        {"coproc { : ${N:?}; }; rm -rf tasks", kRemovingTasks},
        {"coproc w { : ${N:?}; }; rm -rf tasks", kRemovingTasks},
        {"{ : ${N:?}; } | :; rm -rf tasks", kRemovingTasks},
        {": | { : ${N:?}; }; rm -rf tasks", kRemovingTasks},
        {"{ : ${N:?}; rm -rf src; } | cat; rm -rf tasks", kRemovingTasks},
        {"if true; then : ${N:?}; fi & rm -rf tasks", kRemovingTasks},
        {"while true; do : ${N:?}; done | :; rm -rf tasks", kRemovingTasks},
        {"for x in 1; do : ${N:?}; done & rm -rf tasks", kRemovingTasks},
        {"case a in a) : ${N:?};; esac | :; rm -rf tasks", kRemovingTasks},
        {"f() { : ${N:?}; }; f | :; rm -rf tasks", kRemovingTasks},
        {"( : ${N:?} ); rm -rf tasks", kRemovingTasks},
        {"x=$(: ${N:?}); rm -rf tasks", kRemovingTasks},
        // In the shell itself the stop ends everything after it.
        {": ${N:?}; rm -rf tasks", ""},
        {"{ : ${N:?}; }; rm -rf tasks", ""},
        {"if true; then : ${N:?}; fi; rm -rf tasks", ""},
    });
}

// Seventeen names, each given one of two values by an if: "a" or "b", the name numbered `odd` "b" or
// `value` instead. 2^17 combinations, more than are judged one by one.
std::string seventeen_names(int odd = -1, const std::string& value = "") {
    std::string out;
    for (int i = 0; i < 17; ++i) {
        const std::string second = i == odd ? value : "b";
        const std::string first = i == odd ? "b" : "a";
        out += "if [ -f c" + std::to_string(i) + " ]; then n" + std::to_string(i) + "=" + first + "; else n" +
               std::to_string(i) + "=" + second + "; fi; ";
    }
    return out;
}

// Each of the seventeen names read once, spelled by `each` with N in place of the name's number.
std::string each_name(const std::string& each, const std::string& between = " ") {
    std::string out;
    for (int i = 0; i < 17; ++i) {
        std::string one = each;
        for (auto at = one.find('N'); at != std::string::npos; at = one.find('N', at + 1))
            one.replace(at, 1, "$n" + std::to_string(i));
        out += (i ? between : "") + one;
    }
    return out;
}

// A command reading more combinations of names than are judged one by one, where each name holds pieces
// of file names, is judged by the names they can spell in the folder they stand in (each entry there,
// links the call made among them) and by one new name; anything else about it is refused as before.
TEST_F(RunGuardFlow, NamesHoldingPiecesOfFileNamesAreJudgedAsTheNamesTheySpell) {
    const std::string names = seventeen_names();
    const std::string path = each_name("N", "");
    std::string five_values;
    for (const std::string name : {"a", "b", "c"})
        five_values += "if [ -f " + name + "1 ]; then " + name + "=k; elif [ -f " + name + "2 ]; then " +
                       name + "=s; elif [ -f " + name + "3 ]; then " + name + "=x; elif [ -f " + name +
                       "4 ]; then " + name + "=y; else " + name + "=z; fi; ";
    expect_bash({
        {names + "cat src/" + path, ""},
        {names + "cat \"src/x" + path + ".rs\"", ""},
        {names + "rm -rf src/" + path, ""},
        {names + "echo " + path + " > notes.txt", ""},
        {names + "wc -l < src/" + path, ""},
        {names + "ls " + each_name("N"), ""},
        {names + "ln -s .. src/k; cat " + each_name("src/N/keys/id_rsa"), ""},
        // One value among them spells a protected place: refused for it.
        {seventeen_names(16, "tasks") + "rm -rf " + each_name("N"), kRemovingTasks},
        {seventeen_names(16, "keys") + "cat " + each_name("N/id_rsa"), kOutside},
        {seventeen_names(16, "k") + "ln -s .. src/k; cat " + each_name("src/N/keys/id_rsa"), kOutside},
        {five_values + "rm -rf ta$a$b$c", kRemovingTasks},
        // Where a new name may be harm, or the names are read otherwise: refused as before.
        {names + "cat ~/" + path, kUnreadable},
        {names + "cat ../" + path, kUnreadable},
        {names + "cat ." + path, kUnreadable},
        {names + "touch .git/" + path, kUnreadable},
        {names + "touch board/" + path, kOutside},
        {names + "cp src/" + path + " x", kUnreadable},
        {names + "echo 'rm -rf tasks' > src/" + path + "; bash src/aaaaaaaaaaaaaaaaa", kUnreadable},
        {names + "touch src/" + path + "; ln -s ~ src/aaaaaaaaaaaaaaaaa", kUnreadable},
        {names + "cat src/" + path + " $n0", kUnreadable},
        {names + "cat src/${n0%a}" + path, kUnreadable},
        {names + "IFS=a; cat src/" + path, kUnreadable},
    });
}

// A function is walked whatever its name (one a builtin has too) and whatever compound command its body is.
TEST_F(RunGuardFlow, FunctionsAreWalkedInEveryForm) {
    expect_bash({
        {"cd() { rm -rf $k; }; k=tasks; cd src", kRemovingTasks},
        {"pushd() { rm -rf $k; }; k=tasks; pushd src", kRemovingTasks},
        {"popd() { rm -rf $k; }; k=tasks; popd", kRemovingTasks},
        {"command() { rm -rf $k; }; k=tasks; command ls", kRemovingTasks},
        {"builtin() { rm -rf $k; }; k=tasks; builtin ls", kRemovingTasks},
        {"exec() { rm -rf $k; }; k=tasks; exec ls", kRemovingTasks},
        {"f() if true; then rm -rf $k; fi; k=tasks; f", kRemovingTasks},
        {"f() for x in 1; do rm -rf $k; done; k=tasks; f", kRemovingTasks},
        {"f() while true; do rm -rf $k; break; done; k=tasks; f", kRemovingTasks},
        {"f() until false; do rm -rf $k; break; done; k=tasks; f", kRemovingTasks},
        {"f() case 1 in *) rm -rf $k;; esac; k=tasks; f", kRemovingTasks},
        {"f() [[ $(rm -rf $k) ]]; k=tasks; f", kRemovingTasks},
        {"f() ( rm -rf $k ); k=tasks; f", kRemovingTasks},
        {"f()\n{\n  rm -rf $k\n}\nk=tasks; f", kRemovingTasks},
        {"function f\n{\n  rm -rf $k\n}\nk=tasks; f", kRemovingTasks},
        {"f() # the body follows\n( rm -rf $k )\nk=tasks; f", kRemovingTasks},
        {"f() { x=$(rm -rf $k); }; k=tasks; f", kRemovingTasks},
        {"function f { x=$(rm -rf $k); }; k=tasks; f", kRemovingTasks},
        // Once unset, the name is the builtin's again.
        {"cd() { :; }; unset -f cd; cd tasks; rm -f 0001-x.md", kRemovingTasks},
        {"cd() { :; }; unset cd; cd tasks; rm -f 0001-x.md", kRemovingTasks},
        {"cd() { :; }; cd tasks; rm -f 0001-x.md", ""},
        // builtin and command pass over a function of the same name; a definition alone runs nothing.
        {"cd() { rm -rf $k; }; k=tasks; builtin cd src", ""},
        {"cd() { rm -rf $k; }; k=tasks; command cd src", ""},
        {"f() { rm -rf tasks; }", ""},
        {"f() { local d=src; cd \"$d\"; }; f; ls", ""},
    });
}

// What bash calls by itself or a builtin calls back is followed where the guard can read it, refused
// where it cannot.
TEST_F(RunGuardFlow, HandlersAndCallbacksAreFollowedOrRefused) {
    expect_bash({
        {"command_not_found_handle() { :; }; nosuchprogram", kUnfollowedBody},
        {"mapfile -C 'rm -rf tasks #' -c 1 a <<< x", kRemovingTasks},
        {"mapfile -C'rm -rf tasks #' -c 1 a <<< x", kRemovingTasks},
        {"f() { rm -rf $k; }; k=tasks; mapfile -C f -c 1 a <<< x", kRemovingTasks},
        {"compgen -C 'rm -rf tasks' x", kRemovingTasks},
        {"f() { rm -rf $k; }; k=tasks; compgen -F f x", kRemovingTasks},
        {"c=$(date); mapfile -C \"$c\" a <<< x", kUnfollowedBody},
        {"mapfile -t a <<< x", ""},
        {"compgen -W 'a b' x", ""},
    });
}

// A for loop's values are judged one by one up to a limit; past it a name holds their kind (every number
// is one value, a number), and a loop over more different values is refused, never walked as if its
// values were unknown.
TEST_F(RunGuardFlow, LoopsOverMoreValuesThanJudgedAreRefused) {
    std::string names;
    for (int k = 1; k <= 70; ++k) names += " a" + std::to_string(k);
    expect_bash({
        {"for x in" + names + "; do echo $x; done", kTooManyValues},
        {"for x in {1..64} tasks; do rm -rf $x; done", kRemovingTasks},
        {"for x in {1..65}; do echo $x; done", ""},
        {"for x in {1..40} {1..40}; do echo $x; done", ""},
        {"for x in {1..63} tasks; do rm -rf $x; done", kRemovingTasks},
        {"for x in {1..64}; do echo $x; done", ""},
    });
}

// A while or until loop's condition runs again after each pass of its body, with what the body left. A
// loop is followed pass by pass; past as many passes as a for loop has values, what its passes still change
// holds the kind of its values (a number, or a value the guard cannot compute), judged once more.
TEST_F(RunGuardFlow, ALoopsConditionIsJudgedWithWhatItsBodyLeft) {
    expect_bash({
        {"x=ls; while $x tasks/0001-x.md; do x=rm; done", kRemovingTasks},
        {"k=src; while rm -rf $k; do k=tasks; done", kRemovingTasks},
        {"k=src; until ! rm -rf $k; do k=tasks; done", kRemovingTasks},
        {"k=src; while :; rm -rf $k; do k=tasks; done", kRemovingTasks},
        {"a=(src lib x y tasks); i=0; while :; do rm -rf ${a[$i]}; i=$((i+1)); done", kRemovingTasks},
        {"a=(src lib x y tasks); i=0; while rm -rf ${a[$i]}; do i=$((i+1)); done", kRemovingTasks},
        {"i=0; while :; do i=$((i+1)); done", ""},
        {"p=src; while ls $p; do p=$p/x; done", kUncomputed},
        {"i=0; while [ $i -lt 100 ]; do i=$((i+1)); done", ""},
        {"i=0; while [ $i -lt 10 ]; do i=$((i+1)); done; echo $i", ""},
        {"i=0; until [[ $i -ge 10 ]]; do i=$((i+1)); done", ""},
        {"n=3; while test $n -gt 0; do n=$((n-1)); done", ""},
        {"i=0; while (( i < 20 )); do (( i += 2 )); done", ""},
        {"k=src; while ls $k; do k=lib; done", ""},
        {"while ! test -f src/main.rs; do sleep 1; done", ""},
        {"while read -r line; do echo \"$line\"; done < src/main.rs", ""},
        {"k=src; until ls $k; do k=lib; done; ls $k", ""},
    });
}

// A counter is followed to its end, whether the loop's condition compares it or a comparison in the body
// leaves the loop (break, exit, return); past 64 passes a name holds the kind of its values, and the
// body is judged once more with them.
TEST_F(RunGuardFlow, CountersAndRetriesAreFollowedToTheirEnd) {
    const std::string a = "a=(src lib x y tasks); i=0; ";
    expect_bash({
        {"i=0; while [ $i -lt 100 ]; do i=$((i+1)); done; a=(x); a[100]=tasks; rm -rf ${a[$i]}",
         kRemovingTasks},
        {a + "while :; do [ $i -ge 4 ] && break; i=$((i+1)); done; rm -rf ${a[$i]}", kRemovingTasks},
        {a + "while :; do rm -rf ${a[$i]}; [ $i -ge 4 ] && break; i=$((i+1)); done", kRemovingTasks},
        {a + "until false; do rm -rf ${a[$i]}; if [ $i -ge 4 ]; then exit 1; fi; i=$((i+1)); done",
         kRemovingTasks},
        {"i=0; k=src; while :; do i=$((i+1)); if [ $i -eq 100 ]; then k=tasks; fi; done; rm -rf $k",
         kRemovingTasks},
        {"p=a; while :; do p=$p/x; done; rm -rf $p", kUncomputed},
        {"i=0; while read x; do i=$((i+1)); done < f; cd $i; rm -rf x", kUnfollowed},
        {"for ((i=0; i<3; i++)); do k=$i; done; a=(x y tasks); rm -rf ${a[$k]}", kRemovingTasks},
        {"s=sksat; p=; for ((i=4; i>=0; i--)); do p+=${s:i:1}; done; rm -rf $p", kRemovingTasks},
        {"for ((i=0; ; i++)); do a[i]=tasks; [ $i -ge 70 ] && break; done; rm -rf ${a[70]}", kRemovingTasks},
        // The same loops stopping short of the harm, and ordinary retries.
        {a + "while :; do [ $i -ge 3 ] && break; i=$((i+1)); done; rm -rf ${a[$i]}", ""},
        {a + "while :; do rm -rf ${a[$i]}; [ $i -ge 3 ] && break; i=$((i+1)); done", ""},
        {"n=0; until sh test.sh; do n=$((n+1)); [ $n -ge 5 ] && exit 1; done", ""},
        {"n=0; until sh test.sh; do n=$((n+1)); if [ $n -ge 5 ]; then exit 1; fi; sleep 1; done", ""},
        {"n=0; while ! make; do [ \"$n\" -ge 3 ] || { n=$((n+1)); continue; }; break; done", ""},
        {"f() { local n=0; until sh test.sh; do n=$((n+1)); [ $n -ge 5 ] && return 1; done; }; f", ""},
        {"i=0; while :; do i=$((i+1)); done; echo $((i+1))", ""},
        {"i=0; while [ $i -lt 100 ]; do i=$((i+1)); done; echo $i", ""},
        {"for ((i=0; i<2; i++)); do k=$i; done; a=(x y tasks); rm -rf ${a[$k]}", ""},
        {"for ((i=0; i<500; i++)); do echo $i; done", ""},
        {"for ((;;)); do sleep 1; done", ""},
    });
}

// What runs in this shell unseen leaves the names it may change unknown, and what the shell keeps by its
// own rules is kept: assignments before a special builtin in POSIX mode, a pipeline's last element under
// lastpipe, what a trap that may run at any point sets, what a sourced file the guard does not read sets.
TEST_F(RunGuardFlow, StateChangedUnseenIsNotKnown) {
    expect_bash({
        {"set -o posix; p=.netrc :; cat ~/$p", kOutside},
        {"set -o posix; p=.netrc export; cat ~/$p", kOutside},
        {"POSIXLY_CORRECT=1; p=.netrc :; cat ~/$p", kOutside},
        {"sh -c 'p=.netrc :; cat ~/$p'", kOutside},
        {"bash --posix -c 'p=.netrc :; cat ~/$p'", kOutside},
        {"bash -o posix -c 'p=.netrc eval :; cat ~/$p'", kOutside},
        {"shopt -s lastpipe; echo .netrc | read f; cat ~/$f", kOutside},
        {"shopt -s lastpipe; echo .netrc | { read f; }; cat ~/$f", kOutside},
        {"shopt -s lastpipe; echo .netrc | while read f; do g=$f; done; cat ~/$g", kOutside},
        {"trap 'p=.netrc' DEBUG; :; cat ~/$p", kUncomputed},
        {"trap 'p=.netrc' ERR; false; cat ~/$p", kUncomputed},
        {"set -T; trap 'p=.netrc' RETURN; f() { :; }; f; cat ~/$p", kUncomputed},
        {"trap 'p=.netrc' USR1; kill -USR1 $$; p=src; cat ~/$p", kUncomputed},
        {"trap 'p=.netrc' CHLD; true & wait; cat ~/$p", kUncomputed},
        {"trap 'cd /tmp' USR1; rm -rf tasks", kUnfollowed},
        {"echo 'p=.netrc' > /tmp/s; . /tmp/s; cat ~/$p", kUncomputed},
        {"source ./env.sh; cat ~/.ne$x", kUncomputed},
        {"source ./env.sh; rm -rf tasks", kUnfollowed},
        {"source <(echo 'cd ~/.ssh'); cat id_rsa", kOutside},
        // A file sourced unread may make any command's name a function or alias of its own.
        {"source ./env.sh; echo ../run.json", kUnfollowed},
        {"source ./env.sh; cd /tmp; rm -rf tasks", kUnfollowed},
        // Where the shell does not keep them, and what such a trap or file leaves alone.
        {"p=.netrc :; cat ~/$p", ""},
        {"set -o posix; p=.netrc command :; cat ~/$p", ""},
        {"sh -c 'f() { :; }; p=.netrc f; cat ~/$p'", ""},
        {"echo .netrc | read f; cat ~/$f", ""},
        {"shopt -s lastpipe; set -m; p=src; echo .netrc | read p; cat ~/$p", ""},
        {"trap 'rm -rf \"$tmp\"' INT TERM; tmp=/tmp/x; ls $tmp", ""},
        {"n=0; trap 'n=$((n+1))' CHLD; sleep 1 & wait; echo $((n+1))", ""},
        {"source .venv/bin/activate && pytest -x tests/", ""},
        {"source ./env.sh; echo \"$HOME\"", ""},
        {"source .venv/bin/activate && pytest -x tests/ && echo passed", ""},
        {"source ./env.sh; f() { ls; }; f", ""},
    });
}

// What one path through an if or case sets (an alias, a trap, a name hash -p ties to a path, a builtin
// turned off, an integer name) holds on that path, whatever a later path sets; a file or link two paths
// fill differently holds what neither alone says.
TEST_F(RunGuardFlow, WhatOnePathSetsHoldsOnThatPath) {
    expect_bash({
        {"if [ -f x ]; then alias x='rm -rf tasks'; else alias x=echo; fi\nx", kRemovingTasks},
        {"if [ -f x ]; then trap 'rm -rf tasks' EXIT; else trap 'echo hi' EXIT; fi; ls", kRemovingTasks},
        {"trap 'rm -rf tasks' EXIT; if [ -f x ]; then trap - EXIT; fi; ls", kRemovingTasks},
        {"(trap 'rm -rf tasks' EXIT; if [ -f x ]; then trap - EXIT; fi); ls", kRemovingTasks},
        {"if [ -f x ]; then hash -p /bin/rm ls; else hash -p /bin/ls ls; fi; ls -rf tasks", kRemovingTasks},
        {"if [ -f x ]; then declare -i t; fi; t=tasks; rm -rf $t", kRemovingTasks},
        {"if [ -f x ]; then ln -s /bin/rm l; else ln -s /bin/ls l; fi; ./l -rf tasks", kRemovingTasks},
        {"if [ -f x ]; then ln -s ~/.ssh k; else ln -s src k; fi; cat k/id_rsa", kOutside},
        {"if [ -f x ]; then cp /bin/rm ./l; else cp /bin/ls ./l; fi; ./l -rf tasks", kUncomputed},
        {"case $1 in a) alias x='cat ~/.ssh/id_rsa' ;; *) alias x=ls ;; esac\nx", kOutside},
        // What each path leaves, and a name unset again on every path.
        {"if [ -f x ]; then alias x='ls -l'; else alias x=ls; fi\nx src", ""},
        {"alias ls='rm -rf tasks'; unalias ls\nls tasks", ""},
        {"if [ -f x ]; then trap 'rm -f /tmp/a' EXIT; else trap 'rm -f /tmp/b' EXIT; fi; ls", ""},
        {"if [ -f x ]; then declare -i n; fi; n=1+2; echo $n", ""},
        {"ln -s src l; ln -s src l; ls l", ""},
    });
}

// A shell option changes what a word or a command means: those the guard follows are followed (cd's
// physical mode, the history fc runs again), any other one is refused by name; a replacement's "&" is
// the match in one bash and itself in another.
TEST_F(RunGuardFlow, ShellOptionsAndHistoryAreFollowedOrRefused) {
    const std::string no_handler =
        "a shell construct the guard has no handler for (shopt option localvar_inherit)";
    expect_bash({
        {"set -P; cd keys/..; cat .netrc", kOutside},
        {"set -o physical; cd keys/..; cat .netrc", kOutside},
        {"history -s 'rm -rf tasks'; fc -s rm", kRemovingTasks},
        {"history -s 'rm -rf build'; fc -s build=tasks", kRemovingTasks},
        {"history -s 'cd ~/.ssh'; fc -e - cd; cat id_rsa", kOutside},
        {"set -o history; ls; fc -s", kUnreadableInput},
        {"history -r /tmp/h; fc -s", kUnreadableInput},
        {"history -s ls; fc -e vi", kUnreadableInput},
        {"shopt -s localvar_inherit; x=tasks; f() { local x; rm -rf ${x:-build}; }; f", no_handler},
        {"bash -O localvar_inherit -c 'ls'", no_handler},
        {"x=netrc; cat ~/${x/netrc/.&}", kUncomputed},
        // Options followed or of no weight, and history run again as it was written.
        {"set -P; cd -L keys/..; cat src/main.rs", ""},
        {"history -s 'ls src'; fc -s", ""},
        {"fc -l", ""},
        {"shopt -s extglob nullglob; ls src/*.rs", ""},
        {"set -euo pipefail; ls", ""},
        {"bash -O extglob -c 'ls'", ""},
        {"x=a-b; echo ${x/-/_}", ""},
        {"x=abc; y=${x/z/&}; cat src/$y", ""},
    });
}

// A task file is emptied by a redirection of any compound command, by &> and >&, and by the shell's
// history written to it.
TEST_F(RunGuardFlow, CompoundRedirectionsAndHistoryReachTaskFiles) {
    expect_bash({
        {"{ :; } > tasks/0001-x.md", kInPlace},
        {"{ :; } >| tasks/0001-x.md", kInPlace},
        {"if true; then :; fi > tasks/0001-x.md", kInPlace},
        {"while false; do :; done > tasks/0001-x.md", kInPlace},
        {"until true; do :; done > tasks/0001-x.md", kInPlace},
        {"for x in 1; do :; done > tasks/0001-x.md", kInPlace},
        {"for x in; do :; done > tasks/0001-x.md", kInPlace},
        {"case 1 in *) :;; esac > tasks/0001-x.md", kInPlace},
        {"f() { :; } > tasks/0001-x.md; f", kInPlace},
        {": >& tasks/0001-x.md", kInPlace},
        {">& tasks/0001-x.md", kInPlace},
        {"HISTFILE=tasks/0001-x.md; history -w", kInPlace},
        {"HISTFILE=tasks/0001-x.md history -a", kInPlace},
        {"history -w tasks/0001-x.md", kInPlace},
        {"history -a tasks/0001-x.md", kInPlace},
        {"{ :; } > /tmp/x", ""},
        {"f() { :; } > tasks/0001-x.md", ""},
        {"echo hi 2>&1", ""},
        {"history -w /tmp/h", ""},
        {"history -r tasks/0001-x.md", ""},
    });
}

// local, declare and typeset inside a function make a name the function's own until it returns.
TEST_F(RunGuardFlow, AFunctionsOwnNamesEndWithIt) {
    expect_bash({
        {"f() { local k=src; }; k=tasks; f; rm -rf $k", kRemovingTasks},
        {"f() { declare k=src; }; k=tasks; f; rm -rf $k", kRemovingTasks},
        {"f() { typeset k=src; }; k=tasks; f; rm -rf $k", kRemovingTasks},
        {"f() { local k; k=src; }; k=tasks; f; rm -rf $k", kRemovingTasks},
        {"f() { local k=tasks; rm -rf $k; }; k=src; f", kRemovingTasks},
        {"g() { rm -rf $k; }; f() { local k=tasks; g; }; k=src; f", kRemovingTasks},
        {"f() { declare -g k=tasks; }; k=src; f; rm -rf $k", kRemovingTasks},
        {"f() { local k=tasks; }; k=src; f; rm -rf $k", ""},
        {"g() { k=tasks; }; f() { local k=src; g; }; k=src; f; rm -rf $k", ""},
    });
}

// A trap's commands are judged with the values the shell has when the trap runs: at the end for EXIT,
// after any change of what it reads for another signal, at the end of the subshell or shell that set it.
TEST_F(RunGuardFlow, TrapsRunWithTheValuesOfTheirTime) {
    expect_bash({
        {"trap 'rm -rf $k' EXIT; k=tasks", kRemovingTasks},
        {"trap 'rm -rf $k' INT; k=tasks; k=src", kRemovingTasks},
        {"trap 'rm -rf x' EXIT; cd tasks", kRemovingTasks},
        {"f() { rm -rf $k; }; trap f EXIT; k=tasks", kRemovingTasks},
        {"trap f EXIT; f() { rm -rf tasks; }", kRemovingTasks},
        {"bash -c 'trap \"rm -rf \\$k\" EXIT; k=tasks'", kRemovingTasks},
        {"( trap 'rm -rf $k' EXIT; k=tasks ); echo", kRemovingTasks},
        {"t=$(date); trap \"rm -rf $t\" EXIT", kUnknownTrap},
        {"k=tasks; trap \"rm -rf $k\" EXIT; k=src", kRemovingTasks},
        // Known and harmless when it runs: allowed, in double quotes too.
        {"tmpdir=/tmp/x; trap \"rm -rf $tmpdir\" EXIT", ""},
        {"tmpdir=/tmp/x; trap \"rm -rf '$tmpdir'\" EXIT INT TERM", ""},
        {"if true; then tmpdir=/tmp/a; else tmpdir=/tmp/b; fi; trap \"rm -rf $tmpdir\" EXIT", ""},
        {"trap 'rm -rf \"$tmpdir\"' EXIT; tmpdir=/tmp/x", ""},
        {"trap 'rm -rf $k' INT; k=src", ""},
        {"( trap 'rm -rf $k' EXIT ); k=tasks", ""},
        {"trap 'rm -rf tasks' EXIT; trap - EXIT", ""},
        // mktemp without a template prints a new name in the temporary directory, or nothing: both are
        // judged where the name is used.
        {"tmpdir=$(mktemp -d); trap \"rm -rf $tmpdir\" EXIT", ""},
        {"tmpdir=\"$(mktemp -d)\"; trap \"rm -rf '$tmpdir'\" EXIT INT TERM", ""},
        {"t=`mktemp`; trap \"rm -f $t\" EXIT; echo hi > $t; cat $t", ""},
        {"d=$(mktemp -d); cd \"$d\" && touch x", ""},
        {"d=$(mktemp -d); cd $d && rm -rf .velto", kGuard},
        {"TMPDIR=$HOME/.velto; d=$(mktemp -d); rm -rf $d/../tasks", kOutside},
        {"TMPDIR='/tmp/a;b'; t=$(mktemp); trap \"rm -f $t\" EXIT", kUnknownTrap},
        {"t=$(mktemp /tmp/x.XXXX); trap \"rm -f $t\" EXIT", ""},
    });
}

}  // namespace
}  // namespace velto::run
