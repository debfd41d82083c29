# For shell tests that run a program as another user. The clone, and so the
# build and source trees, may lie in a directory only root may enter (root's
# home is 0700): what that user's program reads from them must be copied to
# a folder every user can read.

# readable_sanitizer_options DIR: copies the suppressions files named in
# ASAN_OPTIONS, LSAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS into DIR (made
# readable by all) and exports the options naming the copies. A sanitizer
# build's program that cannot read its suppressions file dies at start. The
# report folder lies in the build tree too: reports go to standard error
# instead, and the program still ends with the sanitizer's status.
readable_sanitizer_options() {
  local dir=$1 var value out opt file n=0
  local -a opts
  mkdir -p "$dir" && chmod 755 "$dir" || return 1
  for var in ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS; do
    value=${!var:-}
    [ -n "$value" ] || continue
    out=
    IFS=: read -r -a opts <<<"$value"
    for opt in "${opts[@]}"; do
      case "$opt" in
        suppressions=*)
          file=${opt#suppressions=}
          n=$((n + 1))
          mkdir -p "$dir/$n" && chmod 755 "$dir/$n" && cp "$file" "$dir/$n/" &&
            chmod 644 "$dir/$n/$(basename "$file")" || return 1
          opt=suppressions=$dir/$n/$(basename "$file") ;;
        log_path=*) opt=log_path=stderr ;;
      esac
      out+=${out:+:}$opt
    done
    export "$var=$out"
  done
}
