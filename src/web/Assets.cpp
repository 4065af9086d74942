// The style sheet and the one script of brenlo-web's pages, served from the
// program itself. The pages are whole without the script: it only adds the
// player, a click or a drag on the strip, and the times it puts in fields.
#include "Html.h"

// Two raw string literals hold the pages' CSS and JavaScript, tied by name to the markup that the
// day page builds: the classes, ids and data- attributes used here are written there, so a rename
// has to be made in both places. In the script, a click on the strip, the play form and the
// a[data-play] links end in playFrom, which points the player at an audio excerpt and starts it. A
// drag fills the From and To fields instead. While the player runs, its timeupdate event moves the
// cursor line and rewrites the readout.
const char* const kStyleSheet = R"css(
:root { --ink: #1d2329; --muted: #5c6670; --line: #d5dbe1; --audio: #2e8b57;
        --gap: #c0392b; --join: #1f4e9c; --title: #8e44ad; --pick: rgba(31, 78, 156, 0.18); }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
       color: var(--ink); background: #f6f8fa; }
header { background: #1d2329; color: #fff; padding: 10px 24px; }
header a { color: #fff; text-decoration: none; font-weight: 600; }
header nav { display: flex; gap: 18px; align-items: baseline; flex-wrap: wrap; }
header .where { color: #c9d1d9; }
main { max-width: 1180px; margin: 0 auto; padding: 18px 24px 40px; }
h1 { font-size: 22px; margin: 4px 0 14px; }
h2 { font-size: 17px; margin: 26px 0 8px; }
a { color: var(--join); }
table { border-collapse: collapse; width: 100%; background: #fff; border: 1px solid var(--line); }
th, td { text-align: left; padding: 6px 10px; border-bottom: 1px solid var(--line); vertical-align: middle; }
th { background: #eef1f4; font-weight: 600; font-size: 13px; color: var(--muted); }
td.num { font-variant-numeric: tabular-nums; white-space: nowrap; }
.state { display: inline-block; padding: 1px 8px; border-radius: 10px; font-size: 13px; font-weight: 600; }
.state-recording { background: #d8f0e1; color: #1e6b41; }
.state-late { background: #fdebd0; color: #9a5b00; }
.state-waiting { background: #e8eaf6; color: #3949ab; }
.state-missing, .state-bad { background: #f9d6d2; color: #a12a1d; }
.panel { background: #fff; border: 1px solid var(--line); padding: 14px 16px; margin: 0 0 16px; }
.daynav { display: flex; gap: 14px; align-items: baseline; flex-wrap: wrap; margin-bottom: 8px; }
.daynav form { margin-left: auto; }
.summary { color: var(--muted); margin: 0 0 10px; }
svg.strip { width: 100%; height: auto; display: block; user-select: none; }
svg.mini { width: 100%; min-width: 240px; height: 18px; display: block; }
.strip .bg { fill: #eef1f4; }
.strip .audio, .mini .audio { fill: var(--audio); }
.strip .gap, .mini .gap { fill: var(--gap); }
.strip .gap:hover { fill: #e74c3c; }
.strip .future, .mini .future { fill: #e3e7eb; }
.strip .tick { stroke: #9aa5b1; stroke-width: 1; }
.strip .hour { font-size: 11px; fill: var(--muted); text-anchor: middle; }
.strip .join { stroke: var(--join); stroke-width: 2; }
.strip .title { fill: var(--title); }
.strip .pick { fill: var(--pick); stroke: var(--join); stroke-width: 1; }
.strip .cursor { stroke: #111; stroke-width: 2; }
.strip .hit { fill: transparent; cursor: crosshair; }
.legend { display: flex; gap: 16px; font-size: 13px; color: var(--muted); margin-top: 6px; flex-wrap: wrap; }
.legend i { display: inline-block; width: 12px; height: 12px; vertical-align: -1px; margin-right: 4px; }
.legend .l-audio { background: var(--audio); } .legend .l-gap { background: var(--gap); }
.legend .l-join { background: var(--join); width: 3px; } .legend .l-title { background: var(--title); }
.legend .l-future { background: #e3e7eb; }
.controls { display: grid; grid-template-columns: 1fr 1.35fr; gap: 20px; }
.controls form { display: flex; gap: 8px; align-items: end; flex-wrap: wrap; }
.controls label { display: flex; flex-direction: column; font-size: 13px; color: var(--muted); }
input[type=text] { font: inherit; font-size: 14px; font-variant-numeric: tabular-nums; padding: 5px 7px;
                    border: 1px solid #b8c1ca; border-radius: 4px; width: 16.5em; }
.daynav input[type=text] { width: 9em; }
select, button { font: inherit; padding: 5px 10px; border-radius: 4px; border: 1px solid #b8c1ca; background: #fff; }
button { background: var(--join); color: #fff; border-color: var(--join); cursor: pointer; }
audio { width: 100%; margin-top: 10px; }
#now-playing { font-variant-numeric: tabular-nums; color: var(--muted); min-height: 1.4em; margin: 6px 0 0; }
.muted { color: var(--muted); }
@media (max-width: 800px) { .controls { grid-template-columns: 1fr; } }
)css";

// The strip's data- attributes are read once at the start, and a page with no strip or no player
// stops there. playFrom tests !(t >= dayStart && t < dayEnd) so that the NaN of an unreadable time
// is refused too. parseTime tries the day second by second, so a clock time that the clocks skip
// gives NaN. localText shifts t by the offset and then reads the UTC fields: with 60 minutes,
// 23:30 UTC is written as 00:30 of the next day with +01:00. A pointer released less than 4 pixels
// from where it went down counts as a click.
const char* const kScript = R"js(
"use strict";
(function () {
  const strip = document.querySelector("svg.strip");
  const player = document.getElementById("player");
  if (!strip || !player) return;
  const dayStart = Number(strip.dataset.start), dayEnd = Number(strip.dataset.end);
  const audioBase = strip.dataset.audio, zone = strip.dataset.zone || "";
  const maxPlay = Number(strip.dataset.play);
  const offsets = strip.dataset.offsets.split(",").map(function (pair) {
    const p = pair.split(":"); return { at: Number(p[0]), minutes: Number(p[1]) };
  });
  const viewWidth = strip.viewBox.baseVal.width, left = Number(strip.dataset.left);
  const width = Number(strip.dataset.width);
  const fromField = document.getElementById("from"), toField = document.getElementById("to");
  const playField = document.getElementById("at"), readout = document.getElementById("now-playing");
  const pick = document.getElementById("pick"), cursor = document.getElementById("cursor");
  let playStart = null;

  function offsetAt(t) {
    let minutes = offsets[0].minutes;
    for (const o of offsets) if (t >= o.at) minutes = o.minutes;
    return minutes;
  }
  function two(n) { return String(n).padStart(2, "0"); }
  // Local time with its offset, as the fields and the server read it.
  function localText(t) {
    const minutes = offsetAt(t), d = new Date(t + minutes * 60000);
    const sign = minutes < 0 ? "-" : "+", a = Math.abs(minutes);
    return d.getUTCFullYear() + "-" + two(d.getUTCMonth() + 1) + "-" + two(d.getUTCDate()) + "T" +
      two(d.getUTCHours()) + ":" + two(d.getUTCMinutes()) + ":" + two(d.getUTCSeconds()) +
      sign + two(Math.floor(a / 60)) + ":" + two(a % 60);
  }
  function clock(t) { return localText(t).substring(11, 19); }
  // A time typed as HH:MM[:SS] is on this day (its first occurrence); any
  // other text is left to Date's ISO 8601 reading.
  function parseTime(text) {
    const m = /^\s*(\d{1,2}):(\d{2})(?::(\d{2}))?\s*$/.exec(text);
    if (m) {
      const wanted = (Number(m[1]) * 3600 + Number(m[2]) * 60 + Number(m[3] || 0)) * 1000;
      for (let t = dayStart; t < dayEnd; t += 1000) {
        const d = new Date(t + offsetAt(t) * 60000);
        const s = (d.getUTCHours() * 3600 + d.getUTCMinutes() * 60 + d.getUTCSeconds()) * 1000;
        if (s === wanted) return t;
      }
      return NaN;
    }
    return Date.parse(text);
  }
  function timeAtX(clientX) {
    const box = strip.getBoundingClientRect();
    const x = (clientX - box.left) / box.width * viewWidth;
    const f = Math.min(1, Math.max(0, (x - left) / width));
    return Math.round(dayStart + f * (dayEnd - dayStart));
  }
  function xAt(t) { return left + (t - dayStart) / (dayEnd - dayStart) * width; }
  function audioUrl(from, to, format) {
    let url = audioBase + "?from=" + encodeURIComponent(localText(from)) +
      "&to=" + encodeURIComponent(localText(to)) + "&format=" + format;
    if (zone) url += "&zone=" + encodeURIComponent(zone);
    return url;
  }
  function playFrom(t) {
    if (!(t >= dayStart && t < dayEnd)) { readout.textContent = "That time is not on this strip."; return; }
    playStart = t;
    playField.value = localText(t);
    // An hour, or up to now: the excerpt fills what is not yet recorded.
    player.src = audioUrl(t, Math.max(t + 1000, Math.min(t + maxPlay, Date.now())), "wav");
    player.dataset.from = String(t);
    readout.textContent = "Playing from " + clock(t);
    const p = player.play();
    if (p && p.catch) p.catch(function (e) { readout.textContent = "Cannot play: " + e.message; });
  }
  player.addEventListener("timeupdate", function () {
    if (playStart === null) return;
    const t = playStart + Math.floor(player.currentTime * 1000);
    readout.textContent = "Playing from " + clock(playStart) + ", now at " + clock(t);
    cursor.setAttribute("x1", xAt(t)); cursor.setAttribute("x2", xAt(t));
    cursor.removeAttribute("display");
  });

  let down = null;
  strip.addEventListener("pointerdown", function (e) {
    if (e.target.closest("a")) return;
    down = { x: e.clientX, t: timeAtX(e.clientX) };
    strip.setPointerCapture(e.pointerId);
  });
  strip.addEventListener("pointermove", function (e) {
    if (!down || Math.abs(e.clientX - down.x) < 4) return;
    const a = Math.min(down.t, timeAtX(e.clientX)), b = Math.max(down.t, timeAtX(e.clientX));
    pick.setAttribute("x", xAt(a)); pick.setAttribute("width", Math.max(1, xAt(b) - xAt(a)));
    pick.removeAttribute("display");
    fromField.value = localText(a); toField.value = localText(b);
  });
  strip.addEventListener("pointerup", function (e) {
    if (down && Math.abs(e.clientX - down.x) < 4) playFrom(timeAtX(e.clientX));
    down = null;
  });
  document.getElementById("play-form").addEventListener("submit", function (e) {
    e.preventDefault();
    playFrom(parseTime(playField.value));
  });
  document.querySelectorAll("a[data-play]").forEach(function (a) {
    a.addEventListener("click", function (e) { e.preventDefault(); playFrom(Number(a.dataset.play)); });
  });
})();
)js";
