# Source this from bash: . rig-env.sh DIR [32]
# Starts a private PulseAudio server in DIR/pulse and exports everything a test process needs:
#   PULSE_SERVER PULSE_CLIENTCONFIG PULSE_RUNTIME_PATH XDG_RUNTIME_DIR HOME RIG_PULSE_PID
#   XDG_CONFIG_HOME DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS (both "disabled:")
#   ALSA_CONFIG_PATH RIG_HOME RIG_ROOT RIG_DIR RIG_ARCH RIG_CARDS RIG_PCM_FAULTS RIG_SHIM_LOG RIG_SHIM
#   RIG_CARD_LIB (the test card module, tests/card)
#   and, for 32, ALSA_PLUGIN_DIR (the i386 ALSA plug-ins that scripts/setup unpacks).
# On the PipeWire rig ALSA_PLUGIN_DIR also adds PipeWire's ALSA PCM (of the architecture), and
# alsa/pipewire.conf makes plughw:1,0, plughw:1,1, plughw:10,0 and "default" PCMs of type pipewire.
# RIG_SERVER=pipewire (default pulseaudio) starts the PipeWire rig in DIR/pipewire instead
# (pipewire/start-pipewire.sh): the same variables, PULSE_SERVER naming pipewire-pulse's socket,
# RIG_PULSE_PID = the pipewire-pulse process (killing it fails every pulse client), plus
# RIG_PIPEWIRE_PID, RIG_WIREPLUMBER_PID and PIPEWIRE_RUNTIME_DIR. RIG_SERVER is exported.
# The ALSA variables are the same for both servers, but for the PipeWire PCMs named above.
# Defines rig_stop (stops the server by its pid). Returns non-zero if the server did not start.
# LD_PRELOAD is NOT exported: set LD_PRELOAD="$RIG_SHIM" only on the test process itself.
# DIR must be short (its socket path must fit a unix address): use mktemp -d /tmp/kr.XXXXXX.
if [ -n "${BASH_SOURCE:-}" ]; then
    RIG_HOME=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
elif [ -z "${RIG_HOME:-}" ] || [ ! -f "$RIG_HOME/rig-env.sh" ]; then
    echo "rig-env.sh: source it from bash, or set RIG_HOME to the tests/rig folder" >&2
    return 1
fi
export RIG_HOME
export RIG_ROOT=$(cd "$RIG_HOME/../.." && pwd)
if [ -z "${1:-}" ]; then echo "usage: . rig-env.sh DIR [32]" >&2; return 2; fi
case ${2:-64} in 64|32) ;; *) echo "rig-env.sh: architecture must be 64 or 32, not '$2'" >&2; return 2 ;; esac
export RIG_ARCH=${2:-64}
mkdir -p "$1" || return 1
export RIG_DIR=$(cd "$1" && pwd)
if [ "$RIG_ARCH" = 32 ]; then
    # i386 ALSA plug-ins (pulse PCM + the conf hook that /etc/alsa/conf.d/99-pulse.conf names).
    # Without them every ALSA open fails in a 32-bit process. Never give this to a 64-bit process.
    _rig_i386=${RIG_I386_ROOT:-$RIG_ROOT/build/rig-i386/root}/usr/lib/i386-linux-gnu/alsa-lib
    if [ ! -f "$_rig_i386/libasound_module_pcm_pulse.so" ]; then
        echo "rig-env.sh: no i386 ALSA plug-ins in $_rig_i386 (run scripts/setup, or set RIG_I386_ROOT)" >&2
        unset _rig_i386
        return 1
    fi
fi
export RIG_SERVER=${RIG_SERVER:-pulseaudio}
case $RIG_SERVER in
    pulseaudio)
        unset RIG_PIPEWIRE_PID RIG_WIREPLUMBER_PID PIPEWIRE_RUNTIME_DIR
        _rig_out=$("$RIG_HOME/pulse/start-pulse.sh" "$RIG_DIR/pulse") || { unset _rig_out _rig_i386; return 1; } ;;
    pipewire)
        _rig_out=$("$RIG_HOME/pipewire/start-pipewire.sh" "$RIG_DIR/pipewire") || { unset _rig_out _rig_i386; return 1; } ;;
    *)
        echo "rig-env.sh: RIG_SERVER must be pulseaudio or pipewire, not '$RIG_SERVER'" >&2
        unset _rig_i386; return 2 ;;
esac
eval "$_rig_out"
unset _rig_out
export XDG_CONFIG_HOME=$HOME/.config
# Clients never reach a desktop's D-Bus or X11 (a test that needs a private bus sets its own).
export DBUS_SESSION_BUS_ADDRESS=${RIG_DBUS:-disabled:} DBUS_SYSTEM_BUS_ADDRESS=disabled:
unset DISPLAY
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$RIG_HOME/alsa/rig.conf
export RIG_CARDS=$RIG_DIR/cards.txt RIG_PCM_FAULTS=$RIG_DIR/faults.txt RIG_SHIM_LOG=$RIG_DIR/shim.log
# The libasound shim, built by CMake; the literal $LIB is expanded by ld.so per architecture.
# Kept if the caller (CTest) already names the built one.
export RIG_SHIM=${RIG_SHIM:-$RIG_ROOT/build/tests/shim/\$LIB/libfakealsa.so}
# The rig's test card module (tests/card) of this architecture's build, unless CTest names it.
if [ -z "${RIG_CARD_LIB:-}" ]; then
    _rig_build=$([ "$RIG_ARCH" = 32 ] && echo i386 || echo x86_64)
    export RIG_CARD_LIB=$RIG_ROOT/build/$_rig_build/tests/card/libasound_module_pcm_rigcard.so
    unset _rig_build
fi
# The ALSA plug-ins of this architecture: the system's (64) or those scripts/setup unpacked (32).
if [ "$RIG_ARCH" = 32 ]; then
    _rig_plugins=$_rig_i386 _rig_triplet=i386-linux-gnu _rig_pwroot=${RIG_PIPEWIRE_ALSA_ROOT:-$RIG_ROOT/build/rig-pipewire-alsa/root}-i386
else
    _rig_plugins=/usr/lib/x86_64-linux-gnu/alsa-lib _rig_triplet=x86_64-linux-gnu _rig_pwroot=${RIG_PIPEWIRE_ALSA_ROOT:-$RIG_ROOT/build/rig-pipewire-alsa/root}
fi
unset _rig_i386
if [ "$RIG_SERVER" = pipewire ]; then
    # PipeWire's ALSA PCM, unpacked by scripts/setup (never installed: it conflicts with
    # pulseaudio), beside links to the other plug-ins in a folder of this rig's own.
    _rig_pw=$_rig_pwroot/usr/lib/$_rig_triplet/alsa-lib
    if [ ! -f "$_rig_pw/libasound_module_pcm_pipewire.so" ]; then
        echo "rig-env.sh: no pipewire ALSA plug-in in $_rig_pw (run scripts/setup, or set RIG_PIPEWIRE_ALSA_ROOT)" >&2
        "$RIG_HOME/pipewire/stop-pipewire.sh" "$RIG_DIR/pipewire"
        unset _rig_pw _rig_plugins _rig_triplet _rig_pwroot
        return 1
    fi
    mkdir -p "$RIG_DIR/alsa-lib"
    ln -sf "$_rig_plugins"/*.so "$_rig_pw"/*.so "$RIG_DIR/alsa-lib/"
    export ALSA_PLUGIN_DIR=$RIG_DIR/alsa-lib
    sed "s|@RIG_HOME@|$RIG_HOME|g" "$RIG_HOME/alsa/pipewire.conf" >"$RIG_DIR/alsa-pipewire.conf"
    export ALSA_CONFIG_PATH=$ALSA_CONFIG_PATH:$RIG_DIR/alsa-pipewire.conf
elif [ "$RIG_ARCH" = 32 ]; then
    export ALSA_PLUGIN_DIR=$_rig_plugins
else
    unset ALSA_PLUGIN_DIR
fi
unset _rig_pw _rig_plugins _rig_triplet _rig_pwroot
if [ "$RIG_SERVER" = pipewire ]; then
    rig_stop() { "$RIG_HOME/pipewire/stop-pipewire.sh" "$RIG_DIR/pipewire"; }
else
    rig_stop() { "$RIG_HOME/pulse/stop-pulse.sh" "$RIG_DIR/pulse"; }
fi
