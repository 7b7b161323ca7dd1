# Sourced by the test wrappers: start_xvfb starts a fresh Xvfb on a display
# number of its own choosing and exports DISPLAY for it. $work must name a
# folder the caller removes; the server's process id is left in $xvfb for the
# caller's cleanup.
start_xvfb() {
    mkfifo "$work/display"
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
    xvfb=$!
    read -r number <"$work/display"
    export DISPLAY=":$number"
    unset WAYLAND_DISPLAY
}
