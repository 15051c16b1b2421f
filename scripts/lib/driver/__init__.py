"""The drivers behind scripts/load and scripts/compare-nginx, and the helpers
the shell scripts share with them (scripts/lib/port): servers under test
started in process groups of their own and always stopped, free ports of
127.0.0.1, and wrk runs whose Lua scripts report in JSON."""
