// A picture of the page for the documentation: the page in headless
// Chromium at 1600 x 1000, an example loaded, the pointer on the plots.
//
//   node web/screenshot.mjs [OUT.png] [EXAMPLE]    (default docs/explorer.png, limit-cycle)
import path from 'node:path';

import {launch, openPage, root} from './chromium.mjs';

const out = path.resolve(process.argv[2] ?? path.join(root, 'docs/explorer.png'));
const example = process.argv[3] ?? 'limit-cycle';
const browser = await launch({width: 1600, height: 1000});
try {
  const {page, errors} = await openPage(browser);
  await page.click(`.presets button[data-name="examples/${example}/IN_FM.txt"]`);
  // A few reruns, as a slider's moves make them: the status shows a warm page's figures.
  await page.evaluate(() => { for (let i = 0; i < 5; ++i) explorer.rerun(false); });
  const box = await (await page.$('#plots .uplot .u-over')).boundingBox();
  await page.mouse.move(box.x + box.width * 0.42, box.y + box.height * 0.5);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.screenshot({path: out});
  if (errors.length > 0) throw new Error(errors.join('; '));
  console.log(`screenshot.mjs: wrote ${out}`);
} finally {
  await browser.close();
}
