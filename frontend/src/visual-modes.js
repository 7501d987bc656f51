const MODE_CLASSES = {
  normal: 'normal',
  negative: 'mode-negative',
  horror: 'mode-horror',
  calc: 'mode-calc',
};

const KEY_MODES = { F2: 'negative', F3: 'horror', F4: 'calc' };

const CALC_CHANCE = 0.01;

// Delays in seconds.
const NEGATIVE_EVERY = [300, 600];
const NEGATIVE_LASTS = [60, 120];
const HORROR_EVERY = [1800, 3600];
const HORROR_LASTS = [30, 60];

export function randomDelay(least, greatest) {
  return (least + Math.random() * (greatest - least)) * 1000;
}

export function createVisualModes(doc) {
  const body = doc.body;
  let currentMode = 'normal';
  let returnTimer = null;

  function setVisualMode(mode) {
    if (returnTimer !== null) {
      clearTimeout(returnTimer);
      returnTimer = null;
    }
    body.classList.remove(MODE_CLASSES.negative, MODE_CLASSES.horror, MODE_CLASSES.calc);
    currentMode = mode;
    if (mode !== 'normal') body.classList.add(MODE_CLASSES[mode]);
  }

  function returnLater([least, greatest]) {
    returnTimer = setTimeout(() => setVisualMode('normal'), randomDelay(least, greatest));
  }

  function scheduleNegative() {
    setTimeout(() => {
      if (currentMode === 'normal') {
        setVisualMode('negative');
        returnLater(NEGATIVE_LASTS);
      }
      scheduleNegative();
    }, randomDelay(...NEGATIVE_EVERY));
  }

  function scheduleHorror() {
    setTimeout(() => {
      if (currentMode !== 'calc') {
        setVisualMode('horror');
        returnLater(HORROR_LASTS);
      }
      scheduleHorror();
    }, randomDelay(...HORROR_EVERY));
  }

  function maybeShowCalculator() {
    if (currentMode === 'normal' && Math.random() < CALC_CHANCE) setVisualMode('calc');
  }

  function onKeyDown(event) {
    const mode = KEY_MODES[event.key];
    if (!mode) return;
    event.preventDefault();
    setVisualMode(currentMode === mode ? 'normal' : mode);
  }

  const overlay = doc.getElementById('calc-overlay');
  const backToNormal = (event) => {
    event.stopPropagation();
    setVisualMode('normal');
  };
  for (const el of overlay.querySelectorAll('button, .calc-ctrl')) el.addEventListener('click', backToNormal);
  overlay.addEventListener('click', () => setVisualMode('normal'));
  doc.addEventListener('keydown', onKeyDown);

  function start() {
    scheduleNegative();
    scheduleHorror();
  }

  return { start, maybeShowCalculator };
}
