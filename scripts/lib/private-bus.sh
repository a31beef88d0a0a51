# Sourced: start_private_bus FOLDER SERVICE_DIR [NAME=VALUE...] starts a session bus of
# the caller's own (dbus-daemon, forked) listening on FOLDER/bus, with SERVICE_DIR as its
# service folder; programs it activates get the environment plus the NAME=VALUE pairs.
# Sets and exports DBUS_SESSION_BUS_ADDRESS and sets private_bus_pid; returns 1 when the
# bus does not start. The caller ends it (kill "$private_bus_pid").
start_private_bus() {
  local folder=$1 services=$2
  shift 2
  cat >"$folder/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$folder/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  env "$@" dbus-daemon --config-file="$folder/bus.conf" --fork \
    --print-address=3 --print-pid=4 3>"$folder/bus.address" 4>"$folder/bus.pid" || return 1
  private_bus_pid=$(head -n 1 "$folder/bus.pid")
  DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$folder/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
}
