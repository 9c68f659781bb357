# SPDX-License-Identifier: ISC
# shellcheck shell=sh
# Stand-in for OpenWrt's /lib/functions.sh: config_load, config_get,
# config_get_bool and config_list_foreach over a UCI file of
# $IPKG_INSTROOT/etc/config, and a logger
# that records its words instead of writing to the system log. Values are
# stored as they are read: no shell ever evaluates them. The parser knows
# the subset of the UCI format the tests write: "config TYPE 'NAME'",
# "option NAME 'VALUE'" and "list NAME 'VALUE'", values in single quotes
# without a quote inside.

# The procd stand-in's recorder, shared with the logger.
standin_record() {
  {
    printf '%s' "$1"
    shift
    for word in "$@"; do
      printf ' [%s]' "$word"
    done
    printf '\n'
  } >>"$PROCD_STANDIN_LOG"
}

logger() {
  standin_record logger "$@"
}

standin_unquote() {
  case $1 in
    \'*\') standin_value=${1#\'}; standin_value=${standin_value%\'} ;;
    *) standin_value=$1 ;;
  esac
}

config_load() {
  standin_file="$IPKG_INSTROOT/etc/config/$1"
  [ -f "$standin_file" ] || return 1
  standin_section=
  while IFS= read -r standin_line; do
    # Leading blanks apart, a line is a keyword, a name and the rest.
    standin_line=${standin_line#"${standin_line%%[! 	]*}"}
    case $standin_line in
      config\ *)
        standin_rest=${standin_line#config }
        standin_unquote "${standin_rest#* }"
        standin_section=$standin_value
        ;;
      option\ *)
        standin_rest=${standin_line#option }
        standin_name=${standin_rest%% *}
        case $standin_name in
          *[!A-Za-z0-9_]* | '') echo "functions.sh stand-in: bad option name in: $standin_line" >&2; return 1 ;;
        esac
        standin_unquote "${standin_rest#* }"
        # Only the names are spliced into the code; the value is assigned.
        eval "CONFIG_${standin_section}_${standin_name}=\$standin_value"
        ;;
      list\ *)
        standin_rest=${standin_line#list }
        standin_name=${standin_rest%% *}
        case $standin_name in
          *[!A-Za-z0-9_]* | '') echo "functions.sh stand-in: bad list name in: $standin_line" >&2; return 1 ;;
        esac
        standin_unquote "${standin_rest#* }"
        # As UCI keeps a list: its items one by one, and their count.
        eval "standin_length=\${CONFIG_${standin_section}_${standin_name}_LENGTH:-0}"
        standin_length=$((standin_length + 1))
        eval "CONFIG_${standin_section}_${standin_name}_ITEM${standin_length}=\$standin_value"
        eval "CONFIG_${standin_section}_${standin_name}_LENGTH=\$standin_length"
        ;;
    esac
  done <"$standin_file"
}

# config_get VAR SECTION OPTION [DEFAULT]: DEFAULT when unset or empty.
config_get() {
  eval "$1=\${CONFIG_$2_$3:-\$4}"
}

# config_get_bool VAR SECTION OPTION [DEFAULT]: 1 or 0, DEFAULT for any
# other word.
config_get_bool() {
  config_get standin_bool "$2" "$3" "$4"
  case $standin_bool in
    1 | on | true | yes | enabled) standin_bool=1 ;;
    0 | off | false | no | disabled) standin_bool=0 ;;
    *) standin_bool=$4 ;;
  esac
  eval "$1=\$standin_bool"
}

# config_list_foreach SECTION OPTION FUNCTION [ARGS]: FUNCTION VALUE ARGS for
# each item of the list, in order.
config_list_foreach() {
  standin_list_section=$1 standin_list_name=$2 standin_list_function=$3
  shift 3
  standin_list_length=0 standin_list_value=
  eval "standin_list_length=\${CONFIG_${standin_list_section}_${standin_list_name}_LENGTH:-0}"
  standin_list_index=1
  while [ "$standin_list_index" -le "$standin_list_length" ]; do
    eval "standin_list_value=\$CONFIG_${standin_list_section}_${standin_list_name}_ITEM${standin_list_index}"
    "$standin_list_function" "$standin_list_value" "$@"
    standin_list_index=$((standin_list_index + 1))
  done
}
