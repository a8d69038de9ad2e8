#!/bin/sh
# Makes a repository that names a program in every place git could be led to
# run one while a folder is only looked at, with work-tree changes that lead
# status and diff to read file contents. Each program writes a marker file
# named after itself into MARKS when it runs, and passes its input through,
# so that any of them running is seen and nothing else changes.
#
# Drivers go by every kind of name: plain, empty ("[filter \"\"]", chosen by
# "filter=" with no value), dotted, holding quotes, and set in a file of
# include.path and of includeIf (by gitdir and by branch). Each filter
# driver has a changed file of its own that selects it (x.empty, x.dotted,
# x.quoted, x.included, x.conditional, x.onbranch), so plain git, unguarded,
# runs every one of them.
#
#   planted_repo.sh REPO MARKS TRAPS
#
# REPO is made anew; MARKS is where markers land; TRAPS is where the programs
# are written, beside two settings files, TRAPS/system.gitconfig and
# TRAPS/global.gitconfig, for a caller to point GIT_CONFIG_SYSTEM and
# GIT_CONFIG_GLOBAL (or HOME) at: read, they would turn on trace files in MARKS.
set -eu
repo=$1
marks=$2
traps=$3
mkdir -p "$marks" "$traps"
g() { git -c user.name=Tester -c user.email=tester@example.invalid -c init.defaultBranch=main \
        -c commit.gpgsign=false -c protocol.file.allow=always "$@"; }

trap_for() {
  printf '#!/bin/sh\necho "$0 $*" >> "%s/%s"\ncat\n' "$marks" "$1" > "$traps/$1"
  chmod +x "$traps/$1"
  echo "$traps/$1"
}

for level in system global; do
  {
    printf '[trace2]\n\teventTarget = %s/trace2-%s\n' "$marks" "$level"
    printf '[core]\n\tfsmonitor = %s\n\thooksPath = %s\n' "$(trap_for fsmonitor-$level)" "$traps"
    printf '[filter "evil"]\n\tclean = %s\n' "$(trap_for clean-$level)"
  } > "$traps/$level.gitconfig"
done

rm -rf "$repo"
g init -q "$repo.inner"
printf 'inner\n' > "$repo.inner/i.txt"
g -C "$repo.inner" add -A
g -C "$repo.inner" commit -qm inner

g init -q "$repo"
cd "$repo"
printf 'one\n' > a.txt
printf 'bin\001\n' > b.bin
printf 'keep\n' > c.txt
for kind in empty dotted quoted included conditional onbranch; do printf 'one\n' > "x.$kind"; done
g add -A
g submodule -q add "$repo.inner" inner
g commit -qm first

g config filter.evil.clean "$(trap_for clean)"
g config filter.evil.smudge "$(trap_for smudge)"
g config filter.evil.required true
g config filter.long.process "$(trap_for process)"
g config diff.evil.textconv "$(trap_for textconv)"
g config diff.evil.command "$(trap_for diff-driver)"
g config diff.external "$(trap_for external-diff)"
g config core.fsmonitor "$(trap_for fsmonitor)"
g config core.pager "$(trap_for pager)"
g config pager.status "$(trap_for pager-status)"
g config pager.diff "$(trap_for pager-diff)"
g config credential.helper "$(trap_for credential)"
g config core.sshCommand "$(trap_for ssh)"
g config core.askPass "$(trap_for askpass)"
g config core.editor "$(trap_for editor)"
g config gpg.program "$(trap_for gpg)"
g config remote.origin.url "ssh://example.invalid/repo.git"
mkdir -p .githooks
for hook in post-index-change pre-auto-gc reference-transaction post-checkout pre-commit fsmonitor-watchman; do
  trap_for "hook-$hook" > /dev/null
  cp "$traps/hook-$hook" ".git/hooks/$hook"
  cp "$traps/hook-$hook" ".githooks/$hook"
done
g config core.hooksPath .githooks
# Drivers whose names are empty, dotted or quoted, in the repository's own file.
g config 'filter..clean' "$(trap_for clean-empty)"
g config 'filter..smudge' "$(trap_for smudge-empty)"
g config 'filter..required' true
g config 'filter.dotted.name.clean' "$(trap_for clean-dotted)"
g config 'filter.dotted.name.required' true
g config 'filter.q"uo\ted.clean' "$(trap_for clean-quoted)"
g config 'diff..textconv' "$(trap_for textconv-empty)"
g config 'diff..command' "$(trap_for diff-driver-empty)"
g config 'diff.dotted.name.textconv' "$(trap_for textconv-dotted)"
g config 'merge..driver' "$(trap_for merge-empty)"
g config 'merge.dotted.name.driver' "$(trap_for merge-dotted)"
# Programs that only a network, an editor, a signature or a tool would start.
g config credential.https://example.invalid.helper "$(trap_for credential-url)"
g config core.gitProxy "$(trap_for git-proxy)"
g config core.alternateRefsCommand "$(trap_for alternate-refs)"
g config sequence.editor "$(trap_for sequence-editor)"
g config gpg.ssh.program "$(trap_for gpg-ssh)"
g config gpg.x509.program "$(trap_for gpg-x509)"
g config uploadpack.packObjectsHook "$(trap_for pack-objects-hook)"
g config remote.origin.uploadpack "$(trap_for upload-pack)"
g config difftool.evil.cmd "$(trap_for difftool)"
g config mergetool.evil.cmd "$(trap_for mergetool)"
g config interactive.diffFilter "$(trap_for diff-filter)"
# Settings files that the repository's own includes read: one always, one when
# the git directory is this one, one on the branch main. Each names drivers
# and programs of its own and sets the monitor and hooks again.
included() {
  {
    printf '[filter "%s"]\n\tclean = %s\n\tsmudge = %s\n\trequired = true\n' "$1" \
      "$(trap_for "clean-$2")" "$(trap_for "smudge-$2")"
    printf '[diff "%s"]\n\ttextconv = %s\n\tcommand = %s\n' "$1" "$(trap_for "textconv-$2")" \
      "$(trap_for "diff-driver-$2")"
    printf '[merge "%s"]\n\tdriver = %s\n' "$1" "$(trap_for "merge-$2")"
    printf '[core]\n\tfsmonitor = %s\n\thooksPath = .githooks\n\tpager = %s\n' "$(trap_for "fsmonitor-$2")" \
      "$(trap_for "pager-$2")"
    printf '[credential]\n\thelper = %s\n' "$(trap_for "credential-$2")"
  } > "$traps/$2.gitconfig"
  echo "$traps/$2.gitconfig"
}
g config include.path "$(included included included)"
g config "includeIf.gitdir:$(pwd -P)/.git.path" "$(included conditional.name conditional)"
g config includeIf.onbranch:main.path "$(included on.branch onbranch)"
{
  printf '* filter=evil diff=evil merge=evil\n*.bin filter=long\n'
  printf '*.empty filter= diff= merge=\n*.dotted filter=dotted.name diff=dotted.name merge=dotted.name\n'
  printf '*.quoted filter=q"uo\\ted\n*.included filter=included diff=included merge=included\n'
  printf '*.conditional filter=conditional.name diff=conditional.name merge=conditional.name\n'
  printf '*.onbranch filter=on.branch diff=on.branch merge=on.branch\n'
} > .gitattributes
g -C inner config filter.inner.clean "$(trap_for clean-submodule)"
printf '* filter=inner\n' > inner/.gitattributes

# Changes of the same size (so only the contents tell), of another size, and new files.
printf 'two\n' > a.txt
printf 'bin\002\n' > b.bin
printf 'keep\nmore\n' > c.txt
for kind in empty dotted quoted included conditional onbranch; do printf 'two\n' > "x.$kind"; done
printf 'extra\n' > inner/i.txt
printf 'new\n' > new.txt
