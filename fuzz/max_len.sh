#!/usr/bin/env bash
# Prints the longest input libFuzzer makes for a target (its -max_len). Each length
# covers the parser's real inputs with room to spare; past that, a longer input only
# repeats structure a shorter one already has while the parser's work grows with it.
# Usage: fuzz/max_len.sh TARGET
case "${1:?usage: fuzz/max_len.sh TARGET}" in
  # one WebSocket event, a query string, a URL or form, a template, a .env file
  dashscope_event | qwen_event | xai_event | nested_query | url | template_engine | dotenv) echo 4096 ;;
  # one hook's stdin JSON, typed records, a request with its body, a usage log's
  # appended lines, a chat stream's body, a binary frame with its gzip payload, and the
  # YAML catalogs (the shipped ones are 2 and 7 KiB)
  bridge_stdin | json_codec | router_rpc | usage_log | llm_stream | volcano_frame | \
    delivery_profile_yaml | scenario_yaml) echo 16384 ;;
  # several hook socket frames in a row
  *) echo 65536 ;;
esac
