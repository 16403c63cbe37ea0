#!/bin/sh
# The full count of the SIGKILL trials of a storage move: the agent of the
# test-only build is killed at random moments of a move of several models,
# and after each kill every model must be complete where the setting or its
# location row names it, nothing half-copied may be published, and the same
# move asked again must finish. CI runs the same test with fewer trials.
#
#   bench/storage_move_kills.sh [BUILD_DIR]     (default: build)
#   TRIALS=100
set -eu
. "$(dirname "$0")/common.sh"
build_target test_main_storage_change
TOVRA_MOVE_KILL_TRIALS=${TRIALS:-100} "$build/tests/test_main_storage_change" \
  --gtest_filter='StorageChange.SigkillAtRandomPointsOfAMoveLosesNothing' --gtest_brief=1
