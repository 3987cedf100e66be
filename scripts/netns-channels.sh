#!/bin/sh
# Two instances of the program behind cone NATs in network namespaces, 20 rounds (or $1):
# how many rounds the nat path went direct by hole punching, and the median time from the
# dialer choosing the listener to its direct probe stream. Needs root and a built tree
# (BUILD, default build).
set -eu
BUILD=${BUILD:-build}
ROUNDS=${1:-20}
ZV_NETNS_ROUNDS=$ROUNDS ZV_TESTNET_BIN="$BUILD/tests/doubles/zv-testnet" \
  "$BUILD/tests/netns/netns_tests" \
  --gtest_filter='NetnsChannels.BehindConeNatsTheNatPathGoesDirectByHolePunching' |
  grep -E '^(round |nat path:)'
