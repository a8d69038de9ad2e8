#!/bin/sh
# Makes a repository that names a program in every place git could be led to
# run one while a folder is only looked at, with work-tree changes that lead
# status and diff to read file contents. Each program writes a marker file
# named after itself into MARKS when it runs, and passes its input through,
# so that any of them running is seen and nothing else changes.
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
printf '* filter=evil diff=evil\n*.bin filter=long\n' > .gitattributes
g -C inner config filter.inner.clean "$(trap_for clean-submodule)"
printf '* filter=inner\n' > inner/.gitattributes

# Changes of the same size (so only the contents tell), of another size, and new files.
printf 'two\n' > a.txt
printf 'bin\002\n' > b.bin
printf 'keep\nmore\n' > c.txt
printf 'extra\n' > inner/i.txt
printf 'new\n' > new.txt
