#!/bin/sh
# Two instances of the program behind cone NATs in network namespaces, 20 rounds (or $1):
# how many rounds the nat path went direct by hole punching (and carried a chat line), and the median time from the
# dialer choosing the listener to its direct probe stream; then as many rounds behind
# symmetric NATs: how many the relay path carried. Needs root and a built tree (BUILD,
# default build). SCENARIOS=cone or SCENARIOS=symmetric runs one of them.
set -eu
BUILD=${BUILD:-build}
ROUNDS=${1:-20}
case ${SCENARIOS:-both} in
cone) filter='NetnsChannels.BehindConeNats*' ;;
symmetric) filter='NetnsChannels.BehindSymmetricNats*' ;;
*) filter='NetnsChannels.BehindConeNats*:NetnsChannels.BehindSymmetricNats*' ;;
esac
ZV_NETNS_ROUNDS=$ROUNDS ZV_TESTNET_BIN="$BUILD/tests/doubles/zv-testnet" \
  "$BUILD/tests/netns/netns_tests" \
  --gtest_filter="$filter" |
  grep -E '^(round |nat path:|symmetric)'
