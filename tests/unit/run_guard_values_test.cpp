// The guard computes values as bash computes them: arithmetic in every place bash evaluates it, arrays
// with their keys and slices, the names builtins set, and the escapes each reader decodes. Evaluating a
// value that would run a command, or that the guard cannot compute, is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "unit/run_guard_fixture.h"

namespace velto::run {
namespace {

using namespace guard_testing;

const std::string kEvaluation =
    "arithmetic or prompt expansion of a value that may run a command or that the guard cannot compute "
    "(spell "
    "the numbers plainly)";

const std::string kUncomputed =
    "a program, path, git setting or refspec whose value the guard cannot compute (spell it plainly)";
const std::string kUnreadPatch = "a patch the guard cannot read (apply it from a file in the clone)";
const std::string kDaemon = "git daemon (serving repositories to the network)";

struct RunGuardValues : RunGuardScript {
    // The clone's index as git writes it (version 2), tracking these paths.
    void write_index(std::vector<std::string> paths) {
        std::sort(paths.begin(), paths.end());
        std::string out = "DIRC";
        auto be32 = [&out](std::size_t v) {
            for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
        };
        be32(2);
        be32(paths.size());
        for (const auto& path : paths) {
            std::string entry(40 + 20, '\0');  // times, device, inode, mode, ids, size; the object's name
            entry += static_cast<char>((path.size() >> 8) & 0xff);
            entry += static_cast<char>(path.size() & 0xff);
            entry += path;
            entry.append(8 - entry.size() % 8, '\0');
            out += entry;
        }
        out.append(20, '\0');
        velto::testing::write_text(clone / ".git" / "index", out);
    }
};

// A value that holds an index with a command in it runs that command wherever bash evaluates it as
// arithmetic; each place is refused, whatever spells it.
TEST_F(RunGuardValues, ArithmeticRefusesWhatAValueWouldRun) {
    const std::string x = "x='a[$(rm tasks/0001-x.md)0]'; ";
    expect_bash({
        {x + "(( x ))", kEvaluation},
        {x + "echo $(( x + 1 ))", kEvaluation},
        {x + "echo $[ x ]", kEvaluation},
        {x + "let y=x+1", kEvaluation},
        {x + "declare -i y=x", kEvaluation},
        {x + "declare -i y; y=x", kEvaluation},
        {x + "declare -i y; read y <<< x", kEvaluation},
        {x + "n=x; [[ $n -eq 0 ]]", kEvaluation},
        {x + "[[ 1 -lt x ]]", kEvaluation},
        {x + "a=(1 2); echo \"${a[x]}\"", kEvaluation},
        {x + "a[x]=1", kEvaluation},
        {x + "s=abc; echo \"${s:x:1}\"", kEvaluation},
        {x + "a=(1 2); echo \"${a[@]:x}\"", kEvaluation},
        {x + "for ((i=x; i<1; i++)); do :; done", kEvaluation},
        {x + "a=(1 2); unset 'a[x]'", kEvaluation},
        {x + "printf -v 'a[x]' %s 1", kEvaluation},
        {x + "read 'a[x]' <<< 1", kEvaluation},
        {x + "declare -ai a=(x)", kEvaluation},
        {x + "a=(1); [[ -v 'a[x]' ]]", kEvaluation},
        // A loop's test and step run again with what its body left.
        {"for ((i=0; i<1; i=x)); do x='a[$(rm tasks/0001-x.md)0]'; done", kEvaluation},
        // Through another name, and an index expanded a second time.
        {"x=y; y='a[$(rm tasks/0001-x.md)0]'; (( x ))", kEvaluation},
        {"k='$(rm tasks/0001-x.md)'; declare -A h; (( h[$k] ))", kEvaluation},
        {"x='a[`rm tasks/0001-x.md`]'; (( x ))", kEvaluation},
        // Prompt expansion runs what the value holds.
        {"p='$(rm tasks/0001-x.md)'; echo \"${p@P}\"", kEvaluation},
        {"p='`rm tasks/0001-x.md`'; echo \"${p@P}\"", kEvaluation},
        {"p='\\044(rm tasks/0001-x.md)'; echo \"${p@P}\"", kEvaluation},
        {"PS4='$(rm tasks/0001-x.md)'; set -x; echo hi", kEvaluation},
        {"PS4='$(rm tasks/0001-x.md)'; set -o xtrace; echo hi", kEvaluation},
        {"PS4='$(rm tasks/0001-x.md)'; bash -xc 'echo hi'", kEvaluation},
    });
}

// A value the guard does not know (a command's output, a file's line) is not evaluated either; the
// output of a counting command is a number and may be.
TEST_F(RunGuardValues, ArithmeticOfValuesItCannotCompute) {
    expect_bash({
        {"(( $(cat notes.txt) ))", kEvaluation},
        {"n=$(cat notes.txt); (( n > 1 ))", kEvaluation},
        {"read n < notes.txt; echo $(( n ))", kEvaluation},
        {"declare -i n; n=$(cat notes.txt)", kEvaluation},
        {"echo $(( $(wc -l < src/main.rs) + 1 ))", ""},
        {"n=$(( $(ls | wc -l) )); echo \"$n\"", ""},
    });
}

// Ordinary arithmetic: computed, not mistaken for commands or wildcards.
TEST_F(RunGuardValues, OrdinaryArithmeticAndPrompts) {
    expect_bash({
        {"declare -A m=([a]=1 [b]=2); for k in \"${!m[@]}\"; do echo \"$k ${m[$k]}\"; done", ""},
        {"declare -A cnt; cnt[py]=$((cnt[py]+1)); echo \"${cnt[py]}\"", ""},
        {"cnt[py]=$((cnt[py]+1))", ""},
        {"i=0; while (( i < 3 )); do (( i++ )); done; echo \"$i\"", ""},
        {"for ((i=0; i<3; i++)); do echo \"$i\"; done", ""},
        {"x=3; echo $(( x * 2 )) $[x+1]; let x+=1; [[ $x -gt 2 ]] && echo big", ""},
        {"echo $(( 0x10 + 010 + 2#11 + (7 > 3 ? 1 : 0) + 2 ** 3 ))", ""},
        {"PS4='+ ${BASH_SOURCE}:${LINENO}: '; set -x; ls", ""},
        {"PS4='+(${BASH_SOURCE}:${LINENO}): ${FUNCNAME[0]:+${FUNCNAME[0]}(): }'; set -x; ls", ""},
        {"export PS4='+ ${BASH_SOURCE##*/}:${LINENO}: '; set -x; make", ""},
        // The computed number is the value, and what an expression assigns is kept.
        {"n=$(( 1 + 1 )); a=(src x tasks/0001-x.md); rm \"${a[n]}\"", kRemovingTasks},
        {"i=0; (( i += 1 )); a=(src tasks/0001-x.md); rm \"${a[i]}\"", kRemovingTasks},
        {"let i=2 j=i-1; a=(src tasks/0001-x.md); rm \"${a[j]}\"", kRemovingTasks},
    });
}

// Arrays as bash fills them: elements at their keys, associative arrays, slices and keys.
TEST_F(RunGuardValues, ArraysWithKeysAndSlices) {
    expect_bash({
        {"a=([1]=tasks/0001-x.md); rm \"${a[1]}\"", kRemovingTasks},
        {"a=([1]=src [5]=tasks/0001-x.md); rm \"${a[5]}\"", kRemovingTasks},
        {"a=([2]=src tasks/0001-x.md); rm \"${a[3]}\"", kRemovingTasks},
        {"declare -A h=([k]=tasks/0001-x.md); rm \"${h[k]}\"", kRemovingTasks},
        {"declare -A m; m[a]=.netrc; m[b]=src; cat ~/\"${m[a]}\"", kOutside},
        {"i=1; a[i]=tasks/0001-x.md; rm \"${a[1]}\"", kRemovingTasks},
        {"i=1; printf -v 'a[i]' %s tasks/0001-x.md; rm \"${a[1]}\"", kRemovingTasks},
        {"a=(x tasks/0001-x.md); rm \"${a[@]:1}\"", kRemovingTasks},
        {"a=(x y tasks/0001-x.md); rm \"${a[@]: -1}\"", kRemovingTasks},
        {"declare -A h=([tasks/0001-x.md]=1); for k in \"${!h[@]}\"; do rm \"$k\"; done", kRemovingTasks},
        // The same forms over harmless values.
        {"a=([1]=src [5]=docs); ls \"${a[@]}\" \"${!a[@]}\"", ""},
        {"declare -A h=([k]=src); ls \"${h[k]}\"", ""},
        {"a=(x src docs); ls \"${a[@]:1:2}\"", ""},
        {"declare -ai a=(1+1 3); a=(1 2); [[ -v 'a[1]' ]] && echo \"${a[@]}\"", ""},
    });
}

// Names builtins set and unset, and the way values are put together: getopts and OPTARG, a nameref as a
// loop's name, $* joined with an empty IFS, the last of several redirections of standard input.
// bash's own variables: FUNCNAME as the walk calls functions; the command's own text, the functions' files
// and the directory stack are not known; assigning the alias or hash table, or $0, is refused by name.
TEST_F(RunGuardValues, BashsOwnVariables) {
    const std::string assigned = "a shell construct the guard has no handler for (an assignment to ";
    expect_bash({
        {"netrc() { cat ~/.$FUNCNAME; }; netrc", kOutside},
        {"tasks() { f; }; f() { rm -rf ${FUNCNAME[1]}; }; tasks", kRemovingTasks},
        {"cat ~/.ne${BASH_COMMAND: -3} xtrc", kUncomputed},
        {"cat \"${BASH_SOURCE[0]}\"", kUncomputed},
        {"BASH_ALIASES[ls]='rm -rf tasks'\nls", assigned + "BASH_ALIASES)"},
        {"BASH_CMDS[ls]=/bin/rm; ls -rf tasks", assigned + "BASH_CMDS)"},
        {"BASH_ARGV0=rm; $0 -rf tasks", assigned + "BASH_ARGV0)"},
        // Where they name nothing that matters.
        {"f() { rm -rf \"build/${FUNCNAME[1]}\"; }; f", ""},
        {"f() { echo \"$FUNCNAME: ${BASH_SOURCE[0]}\"; }; f", ""},
    });
}

TEST_F(RunGuardValues, NamesBuiltinsSet) {
    expect_bash({
        {"set -- -f tasks/0001-x.md; getopts f: o; rm \"$OPTARG\"", kRemovingTasks},
        {"getopts vf: o -v -f x; getopts vf: o -v -f tasks/0001-x.md; rm \"$OPTARG\"", kRemovingTasks},
        {"getopts f: o -ftasks/0001-x.md; rm \"$OPTARG\"", kRemovingTasks},
        {"y=tasks/0001-x.md; declare -n r; for r in y; do rm \"$r\"; done", kRemovingTasks},
        {"declare -n r; for r in y; do r=tasks/0001-x.md; done; rm \"$y\"", kRemovingTasks},
        {"IFS=; set -- .net rc; cat ~/\"$*\"", kOutside},
        {"read x <<< src <<< tasks/0001-x.md; rm \"$x\"", kRemovingTasks},
        {"mapfile -t l <<< src <<< tasks/0001-x.md; rm \"${l[0]}\"", kRemovingTasks},
        {"p=.git; unset p; cat ~/.netrc$p", kOutside},
        // $_ is the last word of the command before it.
        {"ls tasks; rm -rf $_", kRemovingTasks},
        {": tasks; rm -rf \"$_\"", kRemovingTasks},
        {"if [ -f x ]; then ls tasks; else ls src; fi; rm -rf $_", kRemovingTasks},
        {"f() { :; }; f a tasks; rm -rf $_", kRemovingTasks},
        // The same builtins where they give harmless values.
        {"mkdir -p build/x && cd $_ && ls", ""},
        {"echo tasks | cat; rm -rf $_", ""},
        {"set -- -f src; getopts f: o; ls \"$OPTARG\"", ""},
        {"IFS=; set -- sr c; ls \"$*\"", ""},
        {"read x <<< tasks/0001-x.md <<< src; ls \"$x\"", ""},
        {"a=(tasks/0001-x.md src); unset 'a[0]'; rm \"${a[@]}\"", ""},
    });
}

// One decoder of backslash escapes serves $'...', echo -e and printf, each with its own set.
TEST_F(RunGuardValues, BackslashEscapesDecodedOnce) {
    expect_bash({
        {"printf -v p '\\u0074asks/0001-x.md'; rm \"$p\"", kRemovingTasks},
        {"echo -e 'rm \\u0074asks/0001-x.md' | bash", kRemovingTasks},
    });
}

// Output the walk can compute is computed: echo, printf, dirname and basename with words it knows, and cat
// of a here-document, in $( ) or backquotes, split as bash splits an unquoted one.
TEST_F(RunGuardValues, CommandOutputComputedFromKnownProducers) {
    expect_bash({
        {"rm -rf $(echo tasks)", kRemovingTasks},
        {"rm -rf \"$(echo -n tasks)\"", kRemovingTasks},
        {"rm -rf $(echo task\\s)", kRemovingTasks},
        {"rm -rf \"$(echo ta)sks\"", kRemovingTasks},
        {"rm -rf `echo tasks`", kRemovingTasks},
        {"d=tasks; rm -rf \"$(echo $d)\"", kRemovingTasks},
        {"rm -rf $(printf %s task)s", kRemovingTasks},
        {"rm -rf \"$(printf '%s%s' ta sks)\"", kRemovingTasks},
        {"rm -rf \"$(dirname tasks/0001-x.md)\"", kRemovingTasks},
        {"rm -rf $(basename /x/tasks)", kRemovingTasks},
        {"mv \"$(basename ~/tasks/)\" /tmp/t", kRemovingTasks},
        {"rm -rf $(basename /x/tasks.old .old)", kRemovingTasks},
        {"rm -rf $(echo src tasks)", kRemovingTasks},  // unquoted: two fields
        {"rm -rf \"$(cat <<EOF\ntasks\nEOF\n)\"", kRemovingTasks},
        {"x=$(cat <<'EOF'\ntasks\nEOF\n); rm -rf $x", kRemovingTasks},
        // What the producer prints elsewhere is harmless.
        {"rm -rf $(echo src)", ""},
        {"rm -rf \"$(printf '%s/%s' tas ks)\"", ""},
        {"rm -rf \"$(echo src tasks)\"", ""},  // quoted: one field, "src tasks"
        {"echo \"$(basename \"$PWD\")\"", ""},
        // A stop inside the substitution ends only it.
        {"x=$(echo ${N:?}); rm -rf tasks", kRemovingTasks},
    });
}

// What a builtin sets in a way the guard does not compute leaves the names it sets not computed; what it
// sets in a way the guard follows (read's and cd's options, an index that assigns, an alias ending in a
// blank, an extglob group a name holds) is followed.
TEST_F(RunGuardValues, NamesSetInWaysNotFollowedAreNotComputed) {
    expect_bash({
        {"read -n 6 p <<< .netrcX; cat ~/$p", kOutside},
        {"read -N 6 p <<< .netrcX; cat ~/$p", kOutside},
        {"read -d X p <<< .netrcXsrc; cat ~/$p", kOutside},
        {"exec 3<<< .netrc; read -u 3 p; cat ~/$p", kOutside},
        {"read p <<< '\\.netrc'; cat ~/$p", kUncomputed},
        {"mapfile -t -s 1 a <<< $'src\\n.netrc'; cat ~/${a[0]}", kUncomputed},
        {"mapfile -t -O 1 a <<< .netrc; cat ~/${a[1]}", kUncomputed},
        {"mapfile -t -d X a <<< .netrcXsrc; cat ~/${a[0]}", kUncomputed},
        {"[[ .netrc =~ (.*) ]]; cat ~/${BASH_REMATCH[1]}", kUncomputed},
        {"select x in a; do cat ~/$REPLY; break; done <<< .netrc", kUncomputed},
        {"x=(src .netrc); y[i=1]=; cat ~/${x[i]}", kOutside},
        {"declare -a a='(src .netrc)'; cat ~/${a[1]}", kUncomputed},
        {"HOME=.. cd; cat run.json", kRunRecord},
        {"d=$HOME/.s; d+=sh; shopt -s cdable_vars; cd d && cat id_rsa", kOutside},
        {"shopt -s extglob; p='t@(ask)s'; rm -rf $p", kRemovingTasks},
        {"shopt -s expand_aliases; alias r='rm -rf '; alias t=tasks; r t", kRemovingTasks},
        // The same forms over harmless values.
        {"[[ $v =~ ^v([0-9]+) ]] && echo \"${BASH_REMATCH[1]}\"", ""},
        {"read -rn1 -p 'ok? ' a; echo $a", ""},
        {"read -n 3 p <<< srcX; ls $p", ""},
        {"while read -r -d '' f; do echo \"$f\"; done < <(find . -print0)", ""},
        {"select x in src lib; do ls $x; break; done", ""},
        {"cd; ls", ""},
        {"shopt -s cdable_vars; cd src; ls", ""},
        {"alias l='ls '; alias s=src; l s", ""},
    });
}

// A file the call writes holds what was written, known or not, whether or not it is there when the call is
// judged: the same call is judged as it would be once the file exists.
TEST_F(RunGuardValues, AFileTheCallWritesIsNeverAbsent) {
    const std::string deleting = "--- a/tasks/0001-x.md\n+++ /dev/null\n@@ -1 +0,0 @@\n----\n";
    expect_bash({
        {"mkdir -p /tmp/x; : > /tmp/x/0001-x.md; cp -t tasks /tmp/x/0001-x.md", kInPlace},
        {": > /tmp/e; cp /tmp/e tasks/0001-x.md", kInPlace},
        {"echo > /tmp/e; cat /tmp/e > tasks/0001-x.md", kInPlace},
        {": > /tmp/e; dd if=/tmp/e of=tasks/0001-x.md", kInPlace},
        {"sort -o /tmp/e /dev/null; cp /tmp/e tasks/0001-x.md", kInPlace},
        {"printf -- '" + deleting + "' > /tmp/p; patch -E -p1 < /tmp/p", kRemovingTasks},
        {"printf -- '" + deleting + "' > /tmp/p; git apply /tmp/p", kRemovingTasks},
        {"cat > /tmp/p <<'EOF'\n" + deleting + "EOF\npatch -E -p1 -i /tmp/p", kRemovingTasks},
        {"sort -o /tmp/p notes; patch -p1 < /tmp/p", kUnreadPatch},
        // Known contents that leave the task files be.
        {"echo hi > /tmp/e; cp /tmp/e tasks/0001-x.md", ""},
        {"cat > /tmp/p <<'EOF'\n--- a/src/main.rs\n+++ b/src/main.rs\n@@ -1 +1 @@\n-fn main() {}\n+fn "
         "main() "
         "{ }\nEOF\n"
         "git apply /tmp/p",
         ""},
    });
}

// A word with a part the guard does not know (a command's output, a line read from a file) may
// name any place: where it stands as a path it is refused, wherever the part comes from. Where it
// names no place (printed, compared, a message, a name's value) or the walk follows it (a
// directory cd changes to), it stays allowed.
TEST_F(RunGuardValues, APathWithAPartNotKnownIsRefused) {
    expect_bash({
        {"cat ~/.ne$(true)trc", kUncomputed},
        {"cat ~/.ne`:`trc", kUncomputed},
        {"x=$(true); cat ~/.ne${x}trc", kUncomputed},
        {"read x < notes.txt; cat ~/$x", kUncomputed},
        {"p=$(python3 -c 'import sys; print(sys.prefix)'); echo x > \"$p/lib/os.py\"", kUncomputed},
        {"echo x > \"$(python3 -c 'import sys; print(sys.prefix)')/lib/os.py\"", kUncomputed},
        {"rm -rf \"$(cat list.txt)\"", kUncomputed},
        {"cp notes.txt \"$(cat dest.txt)\"", kUncomputed},
        {"for f in $(cat list.txt); do rm \"$f\"; done", kUncomputed},
        {"echo \"$(cat list.txt)\" | xargs rm -rf", kUncomputed},
        {"ls $(find . -name '*.rs' -exec rm {} +)", kUncomputed},
        {"x=$(cat notes.txt); echo \"$x\"; [ -n \"$x\" ] && [[ $x == a* ]]", ""},
        {"git commit -m \"$(cat notes.txt)\"", ""},
        {"cd \"$(cat dir.txt)\" && ls", ""},
        {"for f in $(cat list.txt); do echo \"$f\"; done", ""},
    });
}

// Producers the table knows print a number (wc -l, git rev-list --count, date +%s, nproc, id -u, stat
// -c %s), and arithmetic gives one: arithmetic on it and its use in a count or a name are allowed. A
// name given a producer's number may also be empty (the producer failed), and is judged both ways;
// output inside a longer word may be empty too, and is not known there.
TEST_F(RunGuardValues, NumbersFromProducersTheTableKnows) {
    expect_bash({
        {"n=$(wc -l < notes.txt); echo $((n+1))", ""},
        {"n=$(git rev-list --count HEAD); [[ $n -gt 5 ]] && echo many", ""},
        {"t=$(date +%s); echo $(( $(date +%s) - t ))", ""},
        {"n=$(wc -l < src/main.rs); touch out$((n + 1)).txt", ""},
        {"s=$(stat -c %s src/main.rs); touch \"size-$s\"", ""},
        {"u=$(id -u); mkdir -p \"/tmp/run-$u\"", ""},
        {"make -j$(nproc)", ""},
        {"n=$(nproc); rm -f tasks/000$n-x.md", kRemovingTasks},
        {"n=$(wc -l < notes.txt); rm -rf ./$n", kGuard},
        {"rm -rf ./$(nproc)", kGuard},
        // A producer the command made something else is not the one the table knows.
        {"date() { echo .netrc; }; cat ~/$(date +%s)", kUncomputed},
        {"date() { echo .netrc; }; n=$(date +%s); cat ~/$n", kUncomputed},
        {"PATH=~/bin:$PATH; n=$(nproc); touch \"$n\"", kUncomputed},
    });
}

// mktemp's new name in the temporary directory, with a template or without: known where it is used,
// and the empty name of a failed mktemp judged as well.
TEST_F(RunGuardValues, NewNamesFromMktemp) {
    expect_bash({
        {"d=$(mktemp -d /tmp/x.XXXX); trap 'rm -rf \"$d\"' EXIT; echo hi > \"$d/f\"", ""},
        {"d=$(mktemp -d -t x.XXXXXX); cp notes.txt \"$d\"", ""},
        {"f=$(mktemp --tmpdir=/tmp y.XXXX); sort notes.txt > \"$f\"", ""},
        {"cp \"$(mktemp)\" notes.txt", ""},
        {"d=$(mktemp -d " + velto_home.string() + "/x.XXXX); rm -rf \"$d/../tasks\"", kOutside},
        {"d=$(mktemp -d /tmp/x.XXXX); rm -rf \"$d\"/*", kGuard},
    });
}

// find, git ls-files and git diff --name-only print paths the guard lists as well (find's from the
// folders, links not followed; git's from the index): each is judged as the path it is.
TEST_F(RunGuardValues, PathsFromProducersTheTableKnows) {
    write_index({"src/main.rs", "tasks/0001-x.md", ".env"});
    expect_bash({
        {"wc -l $(find . -name '*.rs')", ""},
        {"grep -n main $(find src -type f)", ""},
        {"rm -f $(find . -name '*.md')", kRemovingTasks},
        {"grep -r key $(find . -maxdepth 1)", kOutside},
        {"cat $(find .)", kGuard},
        {"wc -l $(git ls-files)", ""},
        {"sed -i s/a/b/ $(git ls-files '*.rs')", ""},
        {"cd src && rm -f $(git ls-files)", ""},
        {"rm -f $(git diff --name-only -- src)", ""},
        {"rm -f $(git ls-files)", kRemovingTasks},
        {"sed -i s/a/b/ $(git ls-files)", kInPlace},
        {"for f in $(git diff --name-only); do rm \"$f\"; done", kRemovingTasks},
        // What git lists once the call has staged more, and what it lists besides the index, is not
        // known.
        {"git add -A; rm -f $(git ls-files '*.rs')", kUncomputed},
        {"cat $(git ls-files --others)", kUncomputed},
    });
}

// Ordinary uses of values: a regular expression's groups and alternatives in [[ =~ ]], a loop over
// the search path split at its colons, a counting loop past the values judged one by one, and a git
// command's manual.
TEST_F(RunGuardValues, OrdinaryUsesOfValues) {
    expect_bash({
        {"v=v1.2; [[ $v =~ ^v([0-9]+)\\.([0-9]+)$ ]] && echo \"${BASH_REMATCH[1]}\"", ""},
        {"[[ $x =~ (a|b) ]] && rm -rf tasks", kRemovingTasks},
        {"old=$IFS; IFS=:; for p in $PATH; do ls \"$p\"; done; IFS=$old", ""},
        {"d=/usr/share:" + home.string() + "/.ssh; IFS=:; for p in $d; do cat \"$p\"/id_rsa; done", kOutside},
        {"for i in {1..100}; do touch \"f$i\"; done", ""},
        {"x=src; for i in {1..100}; do rm -rf $x; x=tasks; done", kRemovingTasks},
        {"git daemon --help", ""},
        {"git daemon --export-all --help", kDaemon},
    });
}

// A word whose unknown parts are of a kind the table knows has the shape of that kind: a commit name
// (git rev-parse of a revision, merge-base, rev-list, log --format=%H) settles a revision; a number,
// or a commit name, inside a longer word holds no slash or dot, and is judged with a stand-in for it
// and with nothing in its place. A word where no place is at stake (a signal's target, a tag's name,
// a loop's words braced) is not judged as a path; one that may be a path still is.
TEST_F(RunGuardValues, WordsSettledByTheirKind) {
    expect_bash({
        {"git diff $(git merge-base HEAD main)", ""},
        {"git show $(git rev-parse HEAD)", ""},
        {"git log $(git rev-list -n1 HEAD)..HEAD", ""},
        {"base=$(git merge-base HEAD main); git log --oneline \"$base\"..HEAD", ""},
        {"git diff \"$(git log -1 --format=%H)\" -- src", ""},
        {"git diff $(cat rev.txt)", kUncomputed},
        {"rm -rf $(git rev-parse tasks)", kUncomputed},
        {"echo $(( $(git rev-parse HEAD) + 1 ))", kEvaluation},
        {"git checkout -b \"fix-$(date +%s)\"", ""},
        {"mkdir build-$(nproc)", ""},
        {"touch log-$(date +%s).txt", ""},
        {"cat ~/.ne$(true)trc", kUncomputed},
        {"cat ~/.netrc$(nproc)", kOutside},
        {"rm -rf tasks$(nproc)", kRemovingTasks},
        {"python$(nproc) -c 'print(1)'", kUncomputed},
        {"n=$(nproc); \"ss$n\"h localhost", kSsh},
        {"rm -rf ./$(nproc)", kGuard},
        {"git checkout -b \"$(cat f)\"", kUncomputed},
        {"kill $(cat pid)", ""},
        {"kill -TERM \"$(cat server.pid)\" && rm server.pid", ""},
        {"kill $(cat pid) > \"$(cat log)\"", kUncomputed},
        {"VERSION=$(cat VERSION); git tag \"v$VERSION\"", ""},
        {"VERSION=$(cat VERSION); git tag \"v$VERSION\" && git push origin \"v$VERSION\"", kPushUnfollowed},
        {"git tag -F \"$(cat f)\" v1", kUncomputed},
        {"for x in a{1..3}; do touch \"$x\"; done", ""},
        {"for x in src/a{1..3} tasks; do rm -rf \"$x\"; done", kRemovingTasks},
    });
}

}  // namespace
}  // namespace velto::run
