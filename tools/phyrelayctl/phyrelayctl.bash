# SPDX-License-Identifier: ISC
# bash completion for phyrelayctl
_phyrelayctl() {
    local cur prev words cword
    _init_completion || return

    # Everything after --exec is a command line of its own.
    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == --exec ]]; then
            _command_offset $((i + 1))
            return
        fi
    done

    case $prev in
    -p | -d | -e | -o)
        _filedir
        return
        ;;
    --textfile)
        _filedir -d
        return
        ;;
    --daemon-user)
        COMPREPLY=($(compgen -u -- "$cur"))
        return
        ;;
    --line-chip)
        COMPREPLY=($(compgen -W '0 1 2 3' -- "$cur"))
        return
        ;;
    -t | --timeout | --kind | --code | --exec-timeout | --capture)
        return
        ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-p -d -e -j --json -t --timeout --kind --code --exec --exec-timeout --textfile
            --daemon-user --line-chip -o --capture -h --help --version' -- "$cur"))
        return
    fi

    # The command and its operands, options and their values left out.
    local command= operands=0
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
        -p | -d | -e | -t | --timeout | --kind | --code | --exec-timeout | --textfile | --daemon-user | --line-chip | -o | --capture)
            ((i++))
            ;;
        -*) ;;
        *)
            if [[ -z $command ]]; then
                command=${words[i]}
            else
                ((operands++))
            fi
            ;;
        esac
    done

    case $command,$operands in
    ,*) COMPREPLY=($(compgen -W 'status metrics dsl-metrics watch capture request firmware shell bundle' -- "$cur")) ;;
    capture,0) COMPREPLY=($(compgen -W 'on off status' -- "$cur")) ;;
    request,0 | firmware,0 | shell,0) COMPREPLY=($(compgen -W '0 1 2 3' -- "$cur")) ;;
    firmware,1) _filedir ;;
    esac
} &&
    complete -F _phyrelayctl phyrelayctl
