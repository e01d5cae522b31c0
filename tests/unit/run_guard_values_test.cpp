// The guard computes values as bash computes them: arithmetic in every place bash evaluates it, arrays
// with their keys and slices, the names builtins set, and the escapes each reader decodes. Evaluating a
// value that would run a command, or that the guard cannot compute, is refused.

#include <gtest/gtest.h>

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

struct RunGuardValues : RunGuardScript {};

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
        // The same builtins where they give harmless values.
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
// of a here-document, in $( ) or backquotes, split as bash splits an unquoted one. Output the walk does
// not compute keeps its spelling, as before.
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
        {"cat > /tmp/p <<'EOF'\n--- a/src/main.rs\n+++ b/src/main.rs\n@@ -1 +1 @@\n-fn main() {}\n+fn main() "
         "{ }\nEOF\n"
         "git apply /tmp/p",
         ""},
    });
}

}  // namespace
}  // namespace velto::run
