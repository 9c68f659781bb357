# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# Stand-in for OpenWrt's /lib/functions/procd.sh: each procd_* call is
# recorded as one line of $PROCD_STANDIN_LOG, its name then every argument
# in brackets, so that word boundaries show (standin_record is in the
# functions.sh stand-in).

procd_open_service() { standin_record procd_open_service "$@"; }
procd_open_instance() { standin_record procd_open_instance "$@"; }
procd_set_param() { standin_record procd_set_param "$@"; }
procd_append_param() { standin_record procd_append_param "$@"; }
procd_close_instance() { standin_record procd_close_instance "$@"; }
procd_add_reload_trigger() { standin_record procd_add_reload_trigger "$@"; }

# As procd does, the triggers are asked for when the service closes.
procd_close_service() {
  service_triggers
  standin_record procd_close_service "$@"
}
