#!/bin/sh
# Makes the generated speech material of the RNN voice activity detector: sentences
# spoken by espeak-ng in several voices, languages, speeds and pitches, 16 kHz mono
# 16-bit. Mixing with noise and silence is done by the programs that read them.
#   train:   <out>/speech/NNN.wav, one file per utterance (read by train.py)
#   heldout: <out>/clean.raw, <out>/white.raw, <out>/pink.raw, 16-bit raw, for the
#            detector's test; sentences, voices and a language the training never sees.
# Usage: tools/rnn_vad_trainer/make_material.sh <output directory> train|heldout
set -eu

out=${1:?usage: make_material.sh <output directory> train|heldout}
mode=${2:?usage: make_material.sh <output directory> train|heldout}
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

speak() {  # speak <voice> <speed> <pitch> <output wav> <text>
  espeak-ng -v "$1" -s "$2" -p "$3" -w "$tmp/say.wav" "$5"
  sox -R "$tmp/say.wav" -r 16000 -c 1 -b 16 "$4" gain -3
}

if [ "$mode" = heldout ]; then
  raw="-r 16000 -c 1 -b 16 -e signed-integer -t raw"
  speak en-us+m3 155 45 "$tmp/h1.wav" "The weather station on the hill reported strong winds and light rain all night."
  speak fi 140 60 "$tmp/h2.wav" "Huomenna aamulla juna lähtee asemalta vähän ennen seitsemää."
  speak en-gb-x-rp+f2 165 65 "$tmp/h3.wav" "Could you move the blue folder to the archive once the review is done?"
  sox -R "$tmp/h1.wav" "$tmp/h1p.wav" pad 0.6 0.8
  sox -R "$tmp/h2.wav" "$tmp/h2p.wav" pad 0 0.9
  sox -R "$tmp/h3.wav" "$tmp/h3p.wav" pad 0 0.6
  sox -R "$tmp/h1p.wav" "$tmp/h2p.wav" "$tmp/h3p.wav" "$tmp/clean.wav" norm -3
  sox -R "$tmp/clean.wav" $raw "$out/clean.raw"
  seconds=$(soxi -D "$tmp/clean.wav")
  # Repeatable (-R) noises of the same length.
  sox -R -n $raw "$out/white.raw" synth "$seconds" whitenoise vol 0.3
  sox -R -n $raw "$out/pink.raw" synth "$seconds" pinknoise vol 0.3
  exit 0
fi

[ "$mode" = train ] || { echo "make_material.sh: mode must be train or heldout" >&2; exit 2; }
mkdir -p "$out/speech"
n=0
# One line per sentence: language voice, then the text.
sentences="$tmp/sentences.txt"
cat > "$sentences" <<'TEXT'
en-us|Please open the terminal and run the build again with the verbose flag.
en-us|I think the second test is failing because the fixture is missing.
en-us|Send a short message to the team that the release is ready for review.
en-gb|The library closes at six on weekdays and at noon on Saturdays.
en-gb|Turn left at the roundabout and the station is on your right.
en-gb-scotland|We walked along the shore until the tide came in.
en-029|My brother is cooking rice and peas for the whole family tonight.
en-us-nyc|Can you find the function that parses the configuration header?
de|Bitte speichere die Datei und starte das Programm danach neu.
de|Morgen fahren wir mit dem Zug nach Hamburg zu meiner Schwester.
fr-fr|Nous avons besoin de trois chaises de plus pour la réunion de demain.
fr-fr|Le chat dort sur le canapé depuis ce matin.
es|El mercado abre temprano y las frutas llegan frescas cada día.
es|Necesito cambiar la contraseña de mi cuenta antes del viernes.
it|Domani sera andiamo a teatro con i nostri amici di Roma.
nl|De fiets staat achter het huis naast de groene schuur.
pl|Proszę zamknąć okno, bo w pokoju robi się zimno.
pt-br|O ônibus atrasou por causa da chuva forte no centro da cidade.
sv|Vi ses vid kaffemaskinen klockan tre i eftermiddag.
ru|Завтра утром мы поедем на дачу к бабушке.
cs|Na stole leží kniha, kterou jsem si půjčil v knihovně.
tr|Akşam yemeğinden sonra parkta kısa bir yürüyüş yaptık.
TEXT
variants="m1 f1 m3 f3 m5 f4"
i=0
while IFS='|' read -r lang text; do
  for v in $variants; do
    i=$((i + 1))
    # Speed 120..200 and pitch 20..80, spread over the utterances.
    speed=$((120 + (i * 37) % 81))
    pitch=$((20 + (i * 23) % 61))
    speak "$lang+$v" "$speed" "$pitch" "$out/speech/$(printf %03d "$i").wav" "$text"
  done
done < "$sentences"
