"use strict";

// Demonstration stand-in for the hosted reader: defines the bridge the desktop
// program calls and shows every call, so the desktop side can be tried alone.
(function () {
  // Enough history to follow a session without letting a long-running window grow.
  const MAX_ENTRIES = 200;
  const PREVIEW_CHARS = 40;
  const NO_SPEECH = "Speech is not available in this web view; showing the text only.";

  const byId = (id) => document.getElementById(id);
  const ui = {
    state: byId("state"),
    toggle: byId("toggle"),
    stop: byId("stop"),
    speechMissing: byId("speech-missing"),
    empty: byId("empty"),
    text: byId("text"),
    shot: byId("shot"),
    shotImg: byId("shot-img"),
    shotCaption: byId("shot-caption"),
    notices: byId("notices"),
    noticesEmpty: byId("notices-empty"),
    log: byId("log"),
    logCount: byId("log-count"),
  };

  const synth =
    window.speechSynthesis && typeof window.SpeechSynthesisUtterance === "function"
      ? window.speechSynthesis
      : null;

  let state = "idle"; // idle | speaking | paused
  let lastText = "";
  let callCount = 0;
  // Events of a cancelled utterance arrive after the next one has started;
  // the generation number lets them be ignored.
  let generation = 0;
  let imageGeneration = 0;

  function twoDigits(n) {
    return String(n).padStart(2, "0");
  }

  function clock(date) {
    return twoDigits(date.getHours()) + ":" + twoDigits(date.getMinutes()) + ":" +
      twoDigits(date.getSeconds());
  }

  function preview(value) {
    const flat = value.replace(/\s+/g, " ").trim();
    return flat.length > PREVIEW_CHARS ? flat.slice(0, PREVIEW_CHARS - 1) + "…" : flat;
  }

  function asText(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  function addEntry(list, message) {
    const now = new Date();
    const item = document.createElement("li");
    const time = document.createElement("time");
    time.dateTime = now.toISOString();
    time.textContent = clock(now);
    const body = document.createElement("span");
    body.textContent = message;
    item.append(time, body);
    list.prepend(item);
    while (list.children.length > MAX_ENTRIES) list.lastElementChild.remove();
  }

  function logCall(method, argument) {
    callCount += 1;
    addEntry(ui.log, argument === undefined ? method + "()" : method + "(" + argument + ")");
    ui.logCount.textContent = callCount > MAX_ENTRIES
      ? "Showing the latest " + MAX_ENTRIES + " of " + callCount + " calls."
      : callCount + (callCount === 1 ? " call" : " calls") + " received.";
  }

  function showNotice(message) {
    addEntry(ui.notices, message === "" ? "(empty notice)" : message);
    ui.noticesEmpty.hidden = true;
  }

  function setState(next) {
    state = next;
    ui.state.dataset.state = next;
    ui.state.textContent = { idle: "Idle", speaking: "Speaking", paused: "Paused" }[next];
    ui.toggle.textContent = next === "speaking" ? "Pause" : next === "paused" ? "Resume" : "Play";
    ui.toggle.disabled = !synth || (next === "idle" && lastText === "");
    ui.stop.disabled = next === "idle";
  }

  function show(which) {
    ui.empty.hidden = true;
    ui.text.hidden = which !== "text";
    ui.shot.hidden = which !== "shot";
  }

  function speak(text) {
    const mine = ++generation;
    synth.cancel();
    // A synthesiser paused before cancel() stays paused in some engines.
    if (synth.paused) synth.resume();
    const utterance = new SpeechSynthesisUtterance(text);
    utterance.onend = () => {
      if (mine === generation) setState("idle");
    };
    utterance.onerror = (event) => {
      if (mine !== generation) return;
      setState("idle");
      if (event.error !== "canceled" && event.error !== "interrupted") {
        showNotice("Speech failed (" + event.error + "); showing the text only.");
      }
    };
    setState("speaking");
    synth.speak(utterance);
  }

  function stopSpeech() {
    generation += 1;
    if (synth) synth.cancel();
    setState("idle");
  }

  function togglePlayback() {
    if (!synth) {
      showNotice(NO_SPEECH);
    } else if (state === "speaking") {
      synth.pause();
      setState("paused");
    } else if (state === "paused") {
      synth.resume();
      setState("speaking");
    } else if (lastText !== "") {
      speak(lastText);
    } else {
      showNotice("Nothing to read yet.");
    }
  }

  // Returns the decoded size, or null when the text is not padded standard Base64.
  function base64Bytes(text) {
    if (text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
    const padding = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
    return (text.length / 4) * 3 - padding;
  }

  function kilobytes(bytes) {
    return (bytes / 1024).toFixed(1) + " KB";
  }

  function readText(value) {
    const text = asText(value);
    logCall("readText", JSON.stringify(preview(text)) + ", " + text.length + " chars");
    if (text.trim() === "") {
      showNotice("No text was received to read.");
      return;
    }
    lastText = text;
    ui.text.textContent = text;
    show("text");
    if (synth) speak(text);
    else setState("idle");
  }

  function readImage(value) {
    // The desktop program sends bare Base64; a data: prefix is tolerated.
    const base64 = asText(value).replace(/^data:[^,]*,/, "").replace(/\s+/g, "");
    const bytes = base64Bytes(base64);
    logCall("readImage", base64 === ""
      ? "empty"
      : bytes === null
        ? base64.length + " chars, not Base64"
        : kilobytes(bytes) + " JPEG");
    if (base64 === "") {
      showNotice("No screenshot was received.");
      return;
    }
    if (bytes === null) {
      showNotice("The screenshot is not valid Base64; nothing to show.");
      return;
    }
    if (!base64.startsWith("/9j/")) showNotice("The screenshot does not start like a JPEG.");

    const mine = ++imageGeneration;
    ui.shotCaption.textContent = kilobytes(bytes) + " · loading…";
    ui.shotImg.onload = () => {
      if (mine !== imageGeneration) return;
      ui.shotCaption.textContent = kilobytes(bytes) + " · " + ui.shotImg.naturalWidth +
        " × " + ui.shotImg.naturalHeight + " px";
    };
    ui.shotImg.onerror = () => {
      if (mine !== imageGeneration) return;
      ui.shotCaption.textContent = kilobytes(bytes) + " · could not be decoded";
      showNotice("The screenshot could not be decoded as an image.");
    };
    ui.shotImg.src = "data:image/jpeg;base64," + base64;
    show("shot");
    showNotice("This demonstration page cannot recognise text in a screenshot; it only shows it.");
  }

  function notify(value) {
    const message = asText(value);
    logCall("notify", JSON.stringify(preview(message)));
    showNotice(message);
  }

  // The desktop program only evaluates these calls; an exception would be lost
  // on its side, so failures are shown here instead.
  function guarded(name, body) {
    return function (argument) {
      try {
        body(argument);
      } catch (error) {
        console.error(error);
        showNotice("The page could not handle " + name + ": " + (error && error.message));
      }
    };
  }

  window.quorvelDesktop = Object.freeze({
    toggle: guarded("toggle", () => {
      logCall("toggle");
      togglePlayback();
    }),
    stop: guarded("stop", () => {
      logCall("stop");
      stopSpeech();
    }),
    readText: guarded("readText", readText),
    readImage: guarded("readImage", readImage),
    notify: guarded("notify", notify),
  });

  // The page's own buttons act directly, so the log shows only calls from the desktop program.
  ui.toggle.addEventListener("click", togglePlayback);
  ui.stop.addEventListener("click", stopSpeech);
  // Some engines keep speaking after the page is reloaded or left.
  window.addEventListener("pagehide", () => {
    if (synth) synth.cancel();
  });

  ui.speechMissing.hidden = synth !== null;
  setState("idle");
})();
