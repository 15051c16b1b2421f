# qelmor-serve.service as systemd would run it, for machines where systemd
# is not the init system (a container): sourced by tests/package/run and by
# the systemctl that stands in for systemd's there.

unit=/lib/systemd/system/qelmor-serve.service

# unit_value KEY: the values of KEY in the installed unit, one a line.
unit_value() { sed -n "s/^$1=//p" "$unit"; }

# as_unit LINE [MAINPID]: becomes the unit's command line LINE, run as systemd
# runs it: as qelmor, with the variables of /etc/default/qelmor-serve, $VAR
# split at blanks as the shell splits an unquoted one, and $MAINPID the
# server's pid. It execs, so call it in a subshell or in the background.
as_unit() {
    exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin MAINPID="${2:-}" bash -c '
        set -a; . /etc/default/qelmor-serve; set +a
        eval "exec setpriv --reuid=qelmor --regid=qelmor --init-groups --no-new-privs \
            --inh-caps=+net_bind_service --ambient-caps=+net_bind_service \
            --bounding-set=-all,+net_bind_service $1"' bash "$1"
}
