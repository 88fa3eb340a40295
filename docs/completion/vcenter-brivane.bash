# bash completion of vcenter-brivane: its options, a file name after -config, and the words help
# and version. Installed as share/bash-completion/completions/vcenter-brivane, where bash-completion
# finds it; or source it from ~/.bashrc.

_vcenter_brivane() {
  local cur="${COMP_WORDS[COMP_CWORD]}" prev="" option="" prefix=""
  ((COMP_CWORD > 0)) && prev="${COMP_WORDS[COMP_CWORD - 1]}"
  # The option whose value is being typed: "-config FILE", or "-config=FILE", which bash splits
  # into "-config", "=" and FILE where "=" is a word break (it is by default), and keeps whole
  # where it is not.
  if [[ "$cur" == -*=* ]]; then
    option="${cur%%=*}"
    prefix="$option="
    cur="${cur#*=}"
  elif [[ "$prev" == "=" ]] && ((COMP_CWORD > 1)); then
    option="${COMP_WORDS[COMP_CWORD - 2]}"
  elif [[ "$cur" == "=" ]]; then
    option="$prev"
    cur=""
  elif [[ "$prev" == -* ]]; then
    option="$prev"
  fi
  [[ "$option" == --* ]] && option="${option#-}"
  case "$option" in
    -config)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -P "$prefix" -f -- "$cur")
      return 0
      ;;
    -user | -pass | -url | -version)
      COMPREPLY=()  # a value of the user's own
      return 0
      ;;
  esac

  # Nothing follows a word: the command line ends with it.
  local i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${COMP_WORDS[i]}" in
      help | version) COMPREPLY=(); return 0 ;;
    esac
  done

  local options="-config -dev -dry-run -install -json -no-restart -pass -support -troubleshoot
    -uninstall -upgrade -url -user -version -h -help"
  if [[ "$cur" == --* ]]; then
    mapfile -t COMPREPLY < <(compgen -P - -W "$options" -- "${cur#-}")
  elif [[ "$cur" == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -W "help version $options" -- "$cur")
  fi
}
complete -F _vcenter_brivane vcenter-brivane
